/*
 * Exercises the checked open against real objects: a temporary folder with a file, a link and a
 * FIFO, plus a terminal, a device and kernel-made files. Refused paths run through one table that
 * pins the exact error, and the accepted file is then read back. A second test resolves names
 * against a folder descriptor.
 */
#include "common/checked_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/testing/temp_folder.h"

namespace wm {
namespace {

class CheckedOpen : public ::testing::Test {
 protected:
  // The link points at a good regular file, so a refusal can only come from the link itself and
  // not from its target.
  void SetUp() override {
    std::ofstream(dir_ + "/file") << "text";
    ASSERT_EQ(symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  }
  test_support::TempFolder temp_{"checked_open"};
  std::string dir_ = temp_.path().string();
};

TEST_F(CheckedOpen, OpensOnlyRegularFilesOfRealFileSystems) {
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  // The master side stays open for the whole test, because the terminal path in the table lasts
  // only as long as it does.
  UniqueFd pty_owner(pty);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  const std::string pts = ptsname(pty);
  struct Case {
    std::string path;
    CheckedOpenError error;
  };
  // A FIFO would block and a terminal would become the controlling one if they were opened.
  const Case cases[] = {
      {dir_ + "/missing", CheckedOpenError::kMissing},
      {dir_ + "/file/below", CheckedOpenError::kMissing},
      {dir_ + "/link", CheckedOpenError::kSymbolicLink},
      {dir_ + "/fifo", CheckedOpenError::kNotRegular},
      {dir_, CheckedOpenError::kNotRegular},
      {"/dev/null", CheckedOpenError::kNotRegular},
      {pts, CheckedOpenError::kNotRegular},
      {"/proc/self/cmdline", CheckedOpenError::kPseudoFs},
      {"/proc/self/status", CheckedOpenError::kPseudoFs},
      {"/sys/kernel/mm/transparent_hugepage/enabled", CheckedOpenError::kPseudoFs},
  };
  for (const auto& c : cases) {
    // This sysfs entry depends on the kernel's configuration; where it is absent the result would
    // be kMissing, so the case is skipped.
    if (c.path.starts_with("/sys/") && access(c.path.c_str(), F_OK) != 0) continue;
    auto got = open_checked_regular(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
  auto file = open_checked_regular(dir_ + "/file");
  ASSERT_TRUE(file.has_value());
  char buf[8] = {};
  // Four bytes go into a zeroed buffer of eight, which leaves the terminator that the string
  // comparison below relies on.
  EXPECT_EQ(read(file->fd.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "text");
  EXPECT_EQ(file->st.st_size, 4);
  // The descriptor reads and nothing else.
  EXPECT_EQ(fcntl(file->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(CheckedOpen, RelativeToAFolderDescriptor) {
  // An O_PATH descriptor is enough as the base of openat. The bare names below exist in this
  // folder, not necessarily in the working directory.
  UniqueFd dir(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open_checked_regular("file", dir.get()).has_value());
  auto link = open_checked_regular("link", dir.get());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), CheckedOpenError::kSymbolicLink);
}

}  // namespace
}  // namespace wm
