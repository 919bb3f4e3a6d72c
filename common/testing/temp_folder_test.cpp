/*
 * Checks on the real file system that two folders with one prefix differ and vanish at scope end,
 * and that the readers keep NUL bytes and empty lines.
 */
#include "common/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace wm::test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, PrivateUniqueAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempFolder a("temp folder test");
    TempFolder b("temp folder test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().filename().string().rfind("temp folder test-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directories(a / "x" / "y");
    std::ofstream(a / "x" / "y" / "f") << "z";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ReadFile, BytesAndLines) {
  TempFolder folder;
  // The explicit length keeps the text from ending at its NUL: 4 + 5 + 1 + 4 bytes for the four
  // lines.
  std::ofstream(folder / "f", std::ios::binary) << std::string("one\ntwo\0\n\nlast", 14);
  EXPECT_EQ(read_file(folder / "f"), std::string("one\ntwo\0\n\nlast", 14));
  EXPECT_EQ(read_lines(folder / "f"),
            (std::vector<std::string>{"one", std::string("two\0", 4), "", "last"}));
  EXPECT_EQ(read_file(folder / "missing"), "");
  EXPECT_TRUE(read_lines(folder / "missing").empty());
}

}  // namespace
}  // namespace wm::test_support
