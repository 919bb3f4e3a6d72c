/*
 * Checks the packed page table against the exact list of paths and content types, then the
 * unpacked document and the routes that must lead to it.
 */
#include "main-window/page/main_window_page.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "window-shell/page_files_test_util.h"

namespace {

using wm::shell::decompress;
using wm::shell::find_asset;

TEST(MainWindowPage, HoldsExactlyTheSevenFilesOfTheBuild) {
  const std::map<std::string, std::string> expected{
      {"/index.html", "text/html"},
      {"/assets/index.js", "text/javascript"},
      {"/assets/style.css", "text/css"},
      {"/assets/background.png", "image/png"},
      {"/assets/check.svg", "image/svg+xml"},
      {"/assets/planet.svg", "image/svg+xml"},
      {"/assets/zarn_logo.svg", "image/svg+xml"},
  };
  // Whole maps are compared, so an extra file fails just as a missing one or a changed content
  // type does.
  EXPECT_EQ(wm::shell::packed_files(main_window_page()), expected);
}

TEST(MainWindowPage, DocumentLoadsTheScriptAndStyleSheetAndAnswersEveryRoute) {
  auto table = main_window_page();
  const auto* index = find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(R"(<script type="module" src="/assets/index.js"></script>)"),
            std::string::npos);
  EXPECT_NE(html->find(R"(<link rel="stylesheet" href="/assets/style.css">)"), std::string::npos);
  EXPECT_NE(html->find(R"(<div id="root"></div>)"), std::string::npos);
  // Nothing inline: the page's policy allows its own origin only.
  EXPECT_EQ(html->find("<script>"), std::string::npos);
  // Left without its closing bracket so that a style tag with attributes is found too.
  EXPECT_EQ(html->find("<style"), std::string::npos);
  for (const char* route : {"/connection_status", "/begin_sign_in", "/connection_details"}) {
    // Compares addresses: a route must give the very entry of /index.html, not a second copy of
    // it.
    EXPECT_EQ(find_asset(table, route), index) << route;
  }
}

}  // namespace
