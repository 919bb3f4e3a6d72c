#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wm::desktop {

enum class Platform { MacOS, Windows, Linux, Invalid };

// The platform this build stands for: our programs take the macOS paths everywhere.
Platform get_current_platform();

// Ends the process the way a failed invariant does: the message on standard error, exit code 101.
[[noreturn]] void panic(std::string_view message);

// The user's home folder: $HOME, else the password database; none when neither has one.
std::optional<std::string> home_folder();

// What the programs' forms of log_directory say: their entry line and the panic without a home.
struct LogDirectoryTexts {
  std::string_view entry_line;
  std::string_view no_home;
};
inline constexpr LogDirectoryTexts kMainWindowLogDirectory{
    "log_directory function called for Platform.",
    "User Home directory not found for the platform"};
inline constexpr LogDirectoryTexts kTrayLogDirectory{"log_directory function called.",
                                                     "User Home directory not found"};

// The home folder joined with the platform's log folder, ending in a separator. Panics for a
// platform without one, or when `home` is empty.
std::string log_directory(Platform platform, std::optional<std::string> home = home_folder(),
                          const LogDirectoryTexts& texts = kMainWindowLogDirectory);

// The desktop folder that a user-dirs file ("user-dirs.dirs") names in XDG_DESKTOP_DIR, as a
// value "$HOME/..." or an absolute path in double quotes (backslash escapes the next character);
// none when the file names no usable one. A trailing separator is dropped.
std::optional<std::string> desktop_from_user_dirs(std::string_view file_text,
                                                  std::string_view home);

// The user's desktop folder, after the entry line: the user-dirs file's entry in
// $XDG_CONFIG_HOME (else home + "/.config"), else home + "/Desktop"; the empty text without a
// home folder. Invalid UTF-8 is replaced.
std::string user_desktop_directory(
    std::string_view entry_line = "user_desktop_directory function called for Platform.",
    std::optional<std::string> home = home_folder());

// The per-user socket folder of the shell and its broker.
inline constexpr std::string_view kUserSocketFolder =
    "/Library/Application Support/Wendmere Client/User/";

// The socket folder followed directly by `name` (no separator added, nothing escaped), after
// the entry line (the main window program's copy logs its own).
std::string uds_socket_file_path(
    Platform platform, std::string_view name, std::string_view folder = kUserSocketFolder,
    std::string_view entry_line = "uds_socket_file_path function called.");

}  // namespace wm::desktop
