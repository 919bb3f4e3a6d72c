/*
 * Checks the packed tray page: which files it holds, with their types, and that the document loads
 * its script and style sheet from those files.
 */
#include "tray/page/tray_page.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "window-shell/page_files_test_util.h"

namespace {

using wm::shell::decompress;
using wm::shell::find_asset;

TEST(TrayPage, HoldsTheFourFilesAndLoadsThemFromTheDocument) {
  const std::map<std::string, std::string> expected{
      {"/index.html", "text/html"},
      {"/assets/index.js", "text/javascript"},
      {"/assets/style.css", "text/css"},
      {"/assets/logo.png", "image/png"},
  };
  // The whole map is compared, so an added file fails the test just as a missing one or a changed
  // type does.
  EXPECT_EQ(wm::shell::packed_files(tray_page()), expected);

  auto table = tray_page();
  auto html = decompress(*find_asset(table, "/index.html"));
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(R"(<script type="module" src="/assets/index.js"></script>)"),
            std::string::npos);
  EXPECT_NE(html->find(R"(<link rel="stylesheet" href="/assets/style.css">)"), std::string::npos);
  // A bare script tag would mean code written into the document itself instead of the packed
  // script.
  EXPECT_EQ(html->find("<script>"), std::string::npos);
  // The notices are compiled into the script.
  auto script = decompress(*find_asset(table, "/assets/index.js"));
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("Permission is hereby granted"), std::string::npos);
}

}  // namespace
