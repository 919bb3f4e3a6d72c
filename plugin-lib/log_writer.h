#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/level.h"
#include "common/logging/line_file.h"
#include "common/logging/line_queue.h"
#include "common/result.h"

namespace wm::plugin {

// Where "now" comes from, for timestamps and the hourly roll; tests replace it.
using LogClock = logging::Clock;

// The whole line (line feed included) that tells how many lines could not be written and why.
using logging::DropNotice;

inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::string_view kLogFilePrefix = "qmx-plugin-network-manager";

// prefix + "." + YYYY-MM-DD-HH of the UTC hour of `time` + "." + suffix
std::string hourly_log_file_name(std::string_view prefix, std::string_view suffix,
                                 std::chrono::system_clock::time_point time);

// An append-only file named for the current UTC hour that moves to the next hour's file on the
// first write at or after each full hour. Used by one thread at a time.
//
// A write that fails (a full disk) loses the lines it could not finish: a line cut short is taken
// back out of the file, so the next line never joins it, and the lost lines are counted. The
// first write that works again starts with `notice` for that count, once.
class RollingFile {
 public:
  // Opens (or creates) the current hour's file; when that fails, creates the folder with its
  // parents and tries once more. Without `notice`, lost lines are only counted.
  static Result<RollingFile> open(std::filesystem::path folder, std::string prefix,
                                  std::string suffix, LogClock clock, DropNotice notice = {});

  // Appends whole lines; each line is checked against the hour boundary before it is written.
  void write(const std::vector<std::string>& lines);

  // Lines lost since the last notice was written.
  std::uint64_t dropped() const { return file_.dropped(); }

  const std::filesystem::path& current_path() const { return path_; }

 private:
  RollingFile(std::filesystem::path folder, std::string prefix, std::string suffix, LogClock clock,
              DropNotice notice)
      : folder_(std::move(folder)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        clock_(std::move(clock)),
        file_(std::move(notice)) {}

  Result<> open_for(std::chrono::system_clock::time_point now);
  void roll(std::chrono::system_clock::time_point now);
  void write_out(std::string& pending);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  LogClock clock_;
  logging::LineFile file_;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point next_roll_;
};

// A bounded queue of formatted lines in front of one RollingFile, emptied by a thread of its own.
class LogWriter {
 public:
  LogWriter(RollingFile file, std::size_t capacity = kLogQueueCapacity);
  // Writes out what is queued, then stops the writer thread.
  ~LogWriter() = default;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line without waiting for the disk; false (line dropped) when the queue is full.
  bool push(std::string line) { return queue_.push(std::move(line)); }

  // Waits until every line queued before the call has been written, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout) { return queue_.flush(timeout); }

 private:
  RollingFile file_;
  // After the file: its thread stops before the file goes.
  logging::LineQueue queue_;
};

}  // namespace wm::plugin
