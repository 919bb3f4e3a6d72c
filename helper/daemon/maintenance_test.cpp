/*
 * Checks size parsing, log rotation and the uninstall status against real files in a temporary
 * folder. The fixture gives each rotation and uninstall test a fresh folder.
 */
#include "helper/daemon/maintenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_folder.h"

namespace wm::helper {
namespace {

namespace fs = std::filesystem;

TEST(MaintenanceTest, TextHelpers) {
  struct {
    std::string text;
    int64_t want;
  } sizes[] = {
      {"1048577\n", 1048577},         {"", 0},      {"abc", 0},
      {"3000000000\n", 3000000000LL}, {"12x4", 12}, {"99999999999999999999999", INT64_MAX}};
  for (const auto& c : sizes) EXPECT_EQ(leading_integer(c.text), c.want) << c.text;
}

class RotationTest : public ::testing::Test {
 protected:
  // The blank in the folder name, like those in the log names, makes the tests cover the escaping
  // of paths.
  test_support::TempFolder temp_{"rotate test"};
  fs::path dir_ = temp_.path();
};

TEST_F(RotationTest, RotatesOnlyPastOneMebibyte) {
  struct {
    size_t size;
    bool rotated;
  } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    fs::path log = dir_ / "Out Log.txt", old = dir_ / "Out Log.old.txt";
    fs::remove(old);
    // The newline is the last of the size bytes, so the file has exactly the size of the case.
    std::ofstream(log) << std::string(c.size - 1, 'x') << "\n";
    rotateFile(log.string(), old.string());
    EXPECT_EQ(fs::exists(old), c.rotated) << c.size;
    // A rotated log is left with a single byte, the newline that the next test reads back.
    EXPECT_EQ(fs::file_size(log), c.rotated ? 1u : c.size) << c.size;
  }
}

TEST_F(RotationTest, KeepsTheLastThousandLines) {
  fs::path log = dir_ / "Err Log.txt", old = dir_ / "Err Log.old.txt";
  std::string text, tail;
  for (int i = 1; i <= 5000; ++i) {
    std::string line = std::to_string(i) + std::string(250, '.') + "\n";
    text += line;
    if (i > 4000) tail += line;
  }
  std::ofstream(log) << text;
  std::ofstream(old) << "previous rotation\n";
  rotateFile(log.string(), old.string());
  EXPECT_EQ(test_support::read_file(old), tail);
  EXPECT_EQ(test_support::read_file(log), "\n");
}

TEST_F(RotationTest, UninstallStatusFollowsWhichFilesWereThere) {
  struct {
    bool plist, binary;
    int32_t want;
  } cases[] = {{true, true, 4}, {true, false, 1}, {false, false, 1}, {false, true, 2}};
  // Each round ends with both files gone, so the next one starts with only those it creates.
  for (const auto& c : cases) {
    DaemonPaths paths{};
    paths.plist = (dir_ / "job.plist").string();
    paths.helper_file = (dir_ / "helper").string();
    if (c.plist) std::ofstream(paths.plist) << "x";
    if (c.binary) std::ofstream(paths.helper_file) << "x";
    EXPECT_EQ(uninstallApplication(paths), c.want) << c.plist << c.binary;
    EXPECT_FALSE(fs::exists(paths.plist));
    EXPECT_FALSE(fs::exists(paths.helper_file));
  }
}

}  // namespace
}  // namespace wm::helper
