#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/level.h"
#include "common/result.h"

// The uninstaller's own text log: one file, lines "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] text"
// with UTC time stamps, every level written.
namespace wm::uninstaller {

inline constexpr std::string_view kAppTarget = "app";
inline constexpr std::string_view kLocalizationTarget = "app::utils::localization_utils";

// The file name in use is misspelt; it stays, so that support finds the file where it always was.
inline constexpr std::string_view kLogFileName = "Wendmire Client Uninstaller.log";
// A file larger than this at start is deleted; during a run it grows freely.
inline constexpr std::uintmax_t kMaxLogSize = 40000;

using Level = logging::Level;

// Home + "Library/Logs/Wendmere Client/<app id>"; the relative folder without a home.
std::filesystem::path log_folder(const std::optional<std::string>& home);

// Opens the log file in `folder` (made when missing) for appending, after deleting a file over
// kMaxLogSize. Until it runs, and after a failure, lines go nowhere.
Result<void> start_log(const std::filesystem::path& folder);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] text" and a line feed, `now` in UTC.
std::string format_line(std::chrono::system_clock::time_point now, Level level,
                        std::string_view target, std::string_view text);

// Writes one line now, unbuffered: the program ends by exit. A target other than the two above
// is written as kAppTarget.
void log_line(Level level, std::string_view target, std::string_view text);

// Ends the log: the next start_log opens a file again.
void stop_log();

}  // namespace wm::uninstaller
