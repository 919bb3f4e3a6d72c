/*
 * Keeps one log file for the whole process behind a mutex. start_log prepares the folder, drops an
 * oversized file, opens the file for appending and hands the descriptor to the shared Log;
 * log_line writes under the same lock, so lines from different threads do not mix. While no file
 * is open, log_line returns without writing.
 */
#include "uninstaller/log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/logging/line_file.h"
#include "uninstaller/identity.h"

namespace wm::uninstaller {

namespace {

// `mutex` guards the other two members; `path` is kept for the message about a failed write.
struct Log {
  std::mutex mutex;
  std::filesystem::path path;
  logging::LineFile file;
};

Log& the_log() {
  // Never destroyed: the program ends by exit while other threads may still log.
  static auto* log = new Log;
  return *log;
}

// "[YYYY-MM-DD][HH:MM:SS]" in UTC.
std::string time_stamp(std::chrono::system_clock::time_point now) {
  // Floored first, so that 12:00:59.9 is stamped 12:00:59 and never the next minute.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char out[64];
  // std::tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  std::snprintf(out, sizeof out, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}

}  // namespace

std::filesystem::path log_folder(const std::optional<std::string>& home) {
  std::filesystem::path relative =
      std::filesystem::path("Library/Logs/Wendmere Client") / std::string(kAppId);
  if (!home || home->empty()) return relative;
  return std::filesystem::path(*home) / relative;
}

Result<void> start_log(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(folder.string() + ": " + os_error_text(error.value()));
  auto path = folder / std::string(kLogFileName);
  // A missing file sets `error` and skips the deletion. 40000 bytes are kept, 40001 are not. A
  // failed deletion is ignored, and the file is then appended to.
  if (auto size = std::filesystem::file_size(path, error); !error && size > kMaxLogSize) {
    std::filesystem::remove(path, error);
  }
  // The permissions a file made by the C library's stdio gets: 0666 less the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return fail("Failed opening file " + path.string() +
                " for writing: " + std::system_category().message(errno));
  }
  Log& log = the_log();
  // Nothing shared changes before this point, so a failed start leaves the log as it was.
  std::lock_guard guard(log.mutex);
  log.file.reset(std::move(fd));
  log.path = std::move(path);
  return {};
}

std::string format_line(std::chrono::system_clock::time_point now, Level level,
                        std::string_view target, std::string_view text) {
  std::string line = time_stamp(now);
  line += '[';
  line += logging::level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

void log_line(Level level, std::string_view target, std::string_view text) {
  const std::string_view name = target == kLocalizationTarget ? kLocalizationTarget : kAppTarget;
  Log& log = the_log();
  std::lock_guard guard(log.mutex);
  if (!log.file.is_open()) return;
  // The time is read under the lock, so stamps follow the order of the lines unless the clock is
  // set back.
  const auto outcome = log.file.write(format_line(logging::system_now(), level, name, text));
  // Once per outage: a full disk must not flood standard error.
  if (outcome.first_failure) {
    std::fprintf(stderr, "log: cannot write to %s: %s\n", log.path.c_str(),
                 os_error_text(outcome.error).c_str());
  }
}

void stop_log() {
  Log& log = the_log();
  std::lock_guard guard(log.mutex);
  log.file.reset(UniqueFd());
}

}  // namespace wm::uninstaller
