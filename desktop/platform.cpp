/*
 * Works out the per-user paths of the programs and holds the panic that ends the process. Both
 * log_directory and user_desktop_directory take a home folder, by default from home_folder, but
 * the first panics without one and the second returns an empty text. The desktop lookup reads the
 * user-dirs file, lets desktop_from_user_dirs parse it, and falls back to a fixed name.
 */
#include "desktop/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/utf8.h"
#include "desktop/json_log.h"

namespace wm::desktop {

Platform get_current_platform() {
  log_info("get_current_platform function called.");
  return Platform::MacOS;
}

void panic(std::string_view message) {
  // The length is passed because a string_view need not end in a null character.
  std::fprintf(stderr, "panicked: %.*s\n", static_cast<int>(message.size()), message.data());
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output
  // could be lost without these two flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means the user has no entry. The strings of the entry
  // point into `buffer`, so the folder is copied out before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string log_directory(Platform platform, std::optional<std::string> home,
                          const LogDirectoryTexts& texts) {
  log_info(texts.entry_line);
  if (!home || home->empty()) panic(texts.no_home);
  std::string base = decode_utf8_lossy(*home);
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

std::optional<std::string> desktop_from_user_dirs(std::string_view file_text,
                                                  std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  constexpr std::string_view kHome = "$HOME";
  std::optional<std::string> found;
  std::istringstream lines{std::string(file_text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    auto skip_blanks = [&] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skip_blanks();
    // A line starting with "#" stops here; a longer variable name passes and then fails at the
    // test for "=".
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    skip_blanks();
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks();
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    std::string path;
    if (rest.starts_with(kHome)) {
      // The slash stays in `rest`: with home "/home/u", "$HOME/a" becomes "/home/u" plus "/a".
      rest.remove_prefix(kHome.size());
      // "$HOMEX" names no folder under home.
      if (!rest.starts_with('/') && !rest.starts_with('"')) continue;
      path = home;
    } else if (!rest.starts_with('/')) {
      // Relative paths are not allowed in the file.
      continue;
    }
    bool closed = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '"') {
        closed = true;
        break;
      }
      // Stepping over the backslash takes the next character as it is, so an escaped quote does
      // not close the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      path += rest[i];
    }
    if (!closed) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The last entry wins, as in the shell syntax the file borrows.
    found = std::move(path);
  }
  return found;
}

std::string user_desktop_directory(std::string_view entry_line, std::optional<std::string> home) {
  log_info(entry_line);
  if (!home || home->empty()) return "";
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored.
  const std::string config =
      config_home && *config_home == '/' ? std::string(config_home) : base + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Passing `base`, already without trailing slashes, keeps "$HOME/x" from getting a double
    // separator.
    if (auto desktop = desktop_from_user_dirs(text.str(), base)) {
      return decode_utf8_lossy(*desktop);
    }
  }
  return decode_utf8_lossy(base + "/Desktop");
}

std::string uds_socket_file_path(Platform, std::string_view name, std::string_view folder,
                                 std::string_view entry_line) {
  log_info(entry_line);
  return std::string(folder) + std::string(name);
}

}  // namespace wm::desktop
