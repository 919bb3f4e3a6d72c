/*
 * Answers where things lie on the current platform: the home folder, the log folder and socket
 * files. The result of home_folder can go straight into log_directory, which ends the process
 * through panic when there is none.
 */
#include "desktop-shared/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/utf8.h"
#include "desktop-shared/json_log.h"

namespace wm::desktop {

Platform get_current_platform() {
  log_info("get_current_platform function called.");
  return Platform::MacOS;
}

void panic(std::string_view message) {
  std::fprintf(stderr, "panicked: %.*s\n", static_cast<int>(message.size()), message.data());
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output would
  // be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<std::string> home_folder() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with `found` left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string log_directory(Platform platform, std::optional<std::string> home) {
  log_info("log_directory function called for Platform.");
  if (!home || home->empty()) panic("User Home directory not found for the platform");
  std::string base = decode_utf8_lossy(*home);
  // "/Users/a" and "/Users/a/" give the same folder. back() needs a non-empty string, hence the
  // check above.
  if (base.back() != '/') base += '/';
  switch (platform) {
    case Platform::MacOS:
      return base + "Library/Logs/Wendmere Client/";
    case Platform::Windows:
      return base + "AppData\\Local\\Wendmere Client\\Logs\\";
    case Platform::Linux:
      panic("not yet implemented");
    case Platform::Invalid:
      break;
  }
  panic("Platform Invalid. Cannot determine log path");
}

std::string uds_socket_file_path(Platform, std::string_view name, std::string_view folder,
                                 std::string_view entry_line) {
  log_info(entry_line);
  // Joined without a separator, so `folder` must end in one.
  return std::string(folder) + std::string(name);
}

}  // namespace wm::desktop
