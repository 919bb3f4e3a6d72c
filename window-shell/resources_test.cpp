/*
 * Checks the folder rule on made-up paths, which need not exist because the rule works on the path
 * text alone, and then on the running test itself.
 */
#include "window-shell/resources.h"

#include <gtest/gtest.h>

namespace wm::shell {
namespace {

TEST(ResourceFolder, InstalledUnderLibElseBesideTheExecutable) {
  struct Case {
    const char* executable;
    const char* folder;
  };
  const Case cases[] = {
      {"/usr/bin/prog", "/usr/lib/com.example.prog"},
      {"/opt/x/bin/prog", "/opt/x/lib/com.example.prog"},
      {"/tmp/build/uninstaller/prog", "/tmp/build/uninstaller"},
      {"/Applications/A b.app/Contents/MacOS/prog", "/Applications/A b.app/Contents/MacOS"},
      {"/srv/binaries/prog", "/srv/binaries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_folder_for(c.executable, "com.example.prog"), c.folder) << c.executable;
  }
}

TEST(ResourceFolder, TheRunningProgramsIsBesideThisTest) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  // Holds as long as the test does not run from a folder named "bin"; the id then plays no part in
  // the result.
  EXPECT_EQ(resource_folder("any.id").value(), exe->parent_path());
}

}  // namespace
}  // namespace wm::shell
