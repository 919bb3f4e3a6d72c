#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logging/level.h"
#include "common/logging/line_file.h"
#include "common/result.h"

namespace wm::desktop {

// The desktop programs' names for the shared levels.
namespace Level {
inline constexpr logging::Level Error = logging::Level::kError;
inline constexpr logging::Level Warn = logging::Level::kWarn;
inline constexpr logging::Level Info = logging::Level::kInfo;
inline constexpr logging::Level Debug = logging::Level::kDebug;
inline constexpr logging::Level Trace = logging::Level::kTrace;
}  // namespace Level

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
using logging::level_name;

// Where "now" comes from for time stamps and the daily rotation; tests replace it.
using LogClock = logging::Clock;

// SipHash-1-3 with both keys zero over the 8 little-endian bytes of `value`.
uint64_t siphash13_zero_keys(uint64_t value);

// The calling thread's number in this process: 1 for the first thread that asks, then upward.
uint64_t thread_number();

// `time` in local time as RFC 3339 with milliseconds and a numeric offset (never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point time);

// One log line's JSON object, compact, keys in the order timestamp, level, thread-id,
// process-id, plugin-id, message; invalid UTF-8 in the message is replaced. No line feed.
std::string json_log_format(std::chrono::system_clock::time_point now, logging::Level level,
                            uint64_t thread_id, int64_t process_id, std::string_view plugin_id,
                            std::string_view message);

struct LogSettings {
  std::filesystem::path folder;
  // The program's bundle identifier, the "plugin-id" of every line.
  std::string bundle_id;
  // The executable's name without extension: the files' base name.
  std::string base;
  bool to_stdout = true;
  LogClock clock = [] { return std::chrono::system_clock::now(); };
};

// The desktop programs' log: lines at info or above into base + "_rCURRENT.json" in the folder,
// each also on standard output. At start and with the first line of a new local day the current
// file is moved to the next "_rNNNNN" name and every rotated file is deleted.
class JsonLogger {
 public:
  // Creates the folder with its parents and a new, empty current file.
  static Result<std::unique_ptr<JsonLogger>> start(LogSettings settings);

  void write(logging::Level level, std::string_view message);
  const std::filesystem::path& current_path() const { return current_; }

 private:
  explicit JsonLogger(LogSettings settings);
  Result<> open_current();
  // Moves the current file to the next number and deletes every rotated file; failures go to
  // standard error.
  void retire_files();

  LogSettings settings_;
  std::filesystem::path current_;
  std::mutex mutex_;
  // Lines cut short by a full disk are taken back out; the lost ones are only counted.
  logging::LineFile file_;
  // Local calendar day (days since the epoch, local time) the current file was created on.
  int64_t file_day_ = 0;
};

// Starts the process-wide logger or panics "Failed to initialize logger: ...". Only the first
// call installs one.
void start_desktop_log(LogSettings settings);

// Writes through the process-wide logger; dropped below info, and when none is installed.
void log_line(logging::Level level, std::string_view message);
inline void log_error(std::string_view message) { log_line(Level::Error, message); }
inline void log_warn(std::string_view message) { log_line(Level::Warn, message); }
inline void log_info(std::string_view message) { log_line(Level::Info, message); }

// The page's log command: "error", "warn", "info", "debug", "trace" (exact) pick the level, any
// other text logs at info; the line is "[JS] " + message.
void log_from_js(std::string_view level, std::string_view message);

// The base name of a program's first argument, without its extension.
std::string executable_base(std::string_view argv0);

}  // namespace wm::desktop
