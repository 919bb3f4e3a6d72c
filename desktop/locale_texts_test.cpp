/*
 * Checks which text file a locale tag selects and how one named group of texts is taken from JSON.
 * The tag mapping is pinned by a table. Literal JSON goes through parse_group, where a row expects
 * either a text or a part of the error, and read_group is tried on a path that does not exist and
 * on a file written into the test's temporary folder.
 */
#include "desktop/locale_texts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace wm::desktop {
namespace {

TEST(LocaleFile, TableIsExactAndCaseSensitive) {
  // A tag outside the table gets en.json, not the nearest match: "de" and "de-DE-u-x" both miss
  // de.json, and "EN-US" misses because of its case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en-US", "en.json"},     {"id-ID", "id.json"},     {"zh-CN", "zh_CN.json"},
      {"zh-TW", "zh_TW.json"},  {"en-UK", "en_UK.json"},  {"fr-FR", "fr.json"},
      {"de-DE", "de.json"},     {"it-IT", "it.json"},     {"ja-JP", "ja.json"},
      {"ko-KR", "ko.json"},     {"pt-BR", "pt_BR.json"},  {"es-XL", "es.json"},
      {"th-TH", "th.json"},     {"tr-TR", "tr.json"},     {"ru-RU", "ru.json"},
      {"vi-VN", "vi.json"},     {"en-GB", "en.json"},     {"es-ES", "en.json"},
      {"pt-PT", "en.json"},     {"EN-US", "en.json"},     {"zh-Hans-CN", "en.json"},
      {"de", "en.json"},        {"de-DE-u-x", "en.json"}, {"", "en.json"},
      {"../../etc", "en.json"},
  };
  for (const auto& [locale, file] : cases) {
    EXPECT_EQ(locale_file_for(locale), file) << locale;
  }
}

TEST(LocaleGroup, ReadsOnlyTheGroupStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* a;  // the text of "A" when ok, else a part of the error
  };
  // Repeats are judged by depth: a key given twice inside the group keeps its last text, while the
  // group itself given twice is an error.
  const Case cases[] = {
      {R"({"UI":{"x":[1,{"y":null}]},"Tray":{"A":"one","B":"two"},"n":5})", true, "one"},
      {R"({"Tray":{"A":"one","A":"last"}})", true, "last"},
      {R"({"Tray":{}})", true, ""},
      {R"({"UI":{}})", false, "missing member \"Tray\""},
      {R"({"Tray":{"A":"x"},"Tray":{"A":"y"}})", false, "given twice"},
      {R"({"Tray":{"A":1}})", false, "text \"A\" of \"Tray\" is a number"},
      {R"({"Tray":{"A":{"b":"c"}}})", false, "is an object"},
      {R"({"Tray":["A"]})", false, "not an object"},
      {R"({"Tray":"A"})", false, "not an object"},
      {R"(["Tray"])", false, "not an object"},
      {R"({"Tray":{"A":"x"})", false, "parse error"},
      {"not json", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto group = parse_group(c.text, "Tray");
    // Stops the test on a mismatch, since the code below reads either the value or the error.
    ASSERT_EQ(group.has_value(), c.ok) << c.text;
    if (c.ok) {
      auto it = group->find("A");
      EXPECT_EQ(it == group->end() ? "" : it->second, c.a) << c.text;
    } else {
      EXPECT_NE(group.error().message().find(c.a), std::string::npos)
          << c.text << ": " << group.error().message();
    }
  }
}

TEST(LocaleGroup, OtherGroupNamesAndFiles) {
  // The number under "Tray" would be an error if that group were asked for.
  auto uninstaller = parse_group(R"({"Tray":{"A":1},"Uninstaller":{"TITLE":"T"}})", "Uninstaller");
  ASSERT_TRUE(uninstaller.has_value());
  EXPECT_EQ(uninstaller->at("TITLE"), "T");

  auto missing = read_group("/nonexistent/en.json", "Tray");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "/nonexistent/en.json: No such file or directory");

  const auto path = std::filesystem::path(testing::TempDir()) / "locale_texts_test.json";
  // The unnamed stream closes at the end of this statement, so the text is on disk before
  // read_group opens the file.
  std::ofstream(path) << R"({"Tray":{"K":"v"}})";
  auto read = read_group(path, "Tray");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("K"), "v");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace wm::desktop
