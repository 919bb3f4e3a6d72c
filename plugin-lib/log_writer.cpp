/*
 * Writes log lines to a file named for the current UTC hour. LogWriter queues lines, and its
 * queue's thread hands them in batches to RollingFile::write, which asks the clock before each
 * line and switches files when the hour has passed. Failures after opening go to standard error,
 * not to the log itself.
 */
#include "plugin-lib/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "plugin-lib/filesystem.h"

namespace wm::plugin {
namespace {

using std::chrono::system_clock;

// Both 22:00:00 and 22:59:59 give 23:00:00, so the result always lies after `time`.
system_clock::time_point start_of_next_hour(system_clock::time_point time) {
  return std::chrono::floor<std::chrono::hours>(time) + std::chrono::hours(1);
}

}  // namespace

std::string hourly_log_file_name(std::string_view prefix, std::string_view suffix,
                                 system_clock::time_point time) {
  // With "w" and "log", any time from 22:00 to 22:59 UTC on 14 December 2026 gives
  // "w.2026-12-14-22.log".
  const std::time_t seconds =
      system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char hour[64];
  std::snprintf(hour, sizeof hour, "%04d-%02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour);
  return std::string(prefix) + "." + hour + "." + std::string(suffix);
}

Result<RollingFile> RollingFile::open(std::filesystem::path folder, std::string prefix,
                                      std::string suffix, LogClock clock, DropNotice notice) {
  RollingFile file(std::move(folder), std::move(prefix), std::move(suffix), std::move(clock),
                   std::move(notice));
  // One reading of the clock serves both the file name and the next roll, so they cannot fall in
  // different hours.
  const auto now = file.clock_();
  if (auto opened = file.open_for(now); !opened) return fail(opened.error());
  file.next_roll_ = start_of_next_hour(now);
  return file;
}

Result<> RollingFile::open_for(system_clock::time_point now) {
  const std::filesystem::path path = folder_ / hourly_log_file_name(prefix_, suffix_, now);
  auto try_open = [&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  };
  int fd = try_open();
  if (fd < 0) {
    (void)create_folders(folder_);
    fd = try_open();
  }
  if (fd < 0) {
    return fail("cannot open log file " + path.string() + ": " + os_error_text(errno));
  }
  // Reached only with an open descriptor, so a failed open leaves the earlier file and path in
  // place.
  file_.reset(UniqueFd(fd));
  path_ = path;
  return {};
}

void RollingFile::roll(system_clock::time_point now) {
  // Set before the attempt, so a failed open is not repeated for each line of the hour.
  next_roll_ = start_of_next_hour(now);
  // On failure the previous file stays in use until the next hour's switch.
  if (auto opened = open_for(now); !opened) {
    std::fprintf(stderr, "log writer: %s\n", opened.error().message().c_str());
  }
}

void RollingFile::write(const std::vector<std::string>& lines) {
  std::string pending;
  for (const auto& line : lines) {
    const auto now = clock_();
    if (now >= next_roll_) {
      // Lines gathered so far belong to the old hour and must be written before the file changes.
      write_out(pending);
      roll(now);
    }
    pending += line;
  }
  write_out(pending);
}

void RollingFile::write_out(std::string& pending) {
  if (pending.empty()) return;
  const auto outcome = file_.write(std::move(pending));
  // A moved-from string has no specified content, so it is cleared before the caller appends more.
  pending.clear();
  // Reported once per outage so that a full disk does not flood standard error.
  if (outcome.first_failure) {
    std::fprintf(stderr, "log writer: cannot write to %s: %s\n", path_.c_str(),
                 os_error_text(outcome.error).c_str());
  }
}

// file_ is declared before queue_ and so is built first, ready before the queue's callback can use
// it.
LogWriter::LogWriter(RollingFile file, std::size_t capacity)
    : file_(std::move(file)),
      queue_([this](const std::vector<std::string>& lines) { file_.write(lines); }, capacity) {}

}  // namespace wm::plugin
