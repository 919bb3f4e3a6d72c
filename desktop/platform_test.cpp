/*
 * Checks the lookup of the desktop folder in two layers. The first test gives
 * desktop_from_user_dirs literal file texts and a made-up home, and the second runs
 * user_desktop_directory on a temporary home while it changes XDG_CONFIG_HOME.
 */
#include "desktop/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_folder.h"

namespace wm::desktop {
namespace {

TEST(UserDirs, DesktopEntry) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Expected paths carry no trailing slash and have their escapes resolved; with two entries the
  // later one counts.
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DESKTOP_DIR = "
       "\"$HOME/Schreibtisch/\"",
       "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", "/home/u/My \"Desk\""},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "/home/u/b"},
      // Not usable: relative, unquoted, unterminated, another variable, a longer name.
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
      {"# XDG_DESKTOP_DIR=\"$HOME/x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_from_user_dirs(c.text, "/home/u"), c.expected) << c.text;
  }
}

TEST(UserDirs, FileUnderConfigHomeThenDesktopUnderHome) {
  namespace fs = std::filesystem;
  // The variable belongs to the whole process, so it is cleared before the first check and again
  // after use.
  test_support::TempFolder temp("user-dirs");
  const fs::path& home = temp.path();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_desktop_directory("entry", home.string()), (home / "Desktop").string());
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Pult\"\n";
  // The home is given with a trailing slash here, which must not show up in the result.
  EXPECT_EQ(user_desktop_directory("entry", home.string() + "/"), (home / "Pult").string());
  ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  // The file under .config still exists, but with the variable set it is not consulted, so the
  // result is the fallback.
  EXPECT_EQ(user_desktop_directory("entry", home.string()), (home / "Desktop").string());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_desktop_directory("entry", std::nullopt), "");
  EXPECT_EQ(user_desktop_directory("entry", ""), "");
}

}  // namespace
}  // namespace wm::desktop
