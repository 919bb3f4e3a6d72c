#include "plugin-lib/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "plugin-lib/filesystem.h"

namespace wm::plugin {
namespace {

using std::chrono::system_clock;

system_clock::time_point start_of_next_hour(system_clock::time_point time) {
  return std::chrono::floor<std::chrono::hours>(time) + std::chrono::hours(1);
}

}  // namespace

std::string hourly_log_file_name(std::string_view prefix, std::string_view suffix,
                                 system_clock::time_point time) {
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
  fd_.reset(fd);
  path_ = path;
  write_failed_ = false;
  line_open_ = false;
  return {};
}

void RollingFile::roll(system_clock::time_point now) {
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
      write_out(pending);
      roll(now);
    }
    pending += line;
  }
  write_out(pending);
}

void RollingFile::write_out(std::string& pending) {
  if (pending.empty()) return;
  // In front of the lines: the end of a line that could not be taken back, then the notice.
  std::string front = line_open_ ? "\n" : "";
  if (dropped_ > 0 && notice_) front += notice_(dropped_, drop_reason_);
  const std::size_t lines_start = front.size();
  pending.insert(0, front);

  std::size_t done = 0;
  int error = 0;
  while (done < pending.size()) {
    const ssize_t n = ::write(fd_.get(), pending.data() + done, pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done > 0) line_open_ = false;
  if (error == 0) {
    if (notice_) dropped_ = 0;
    write_failed_ = false;
    pending.clear();
    return;
  }

  // Reported once per outage so that a full disk does not flood standard error.
  if (!write_failed_) {
    std::fprintf(stderr, "log writer: cannot write to %s: %s\n", path_.c_str(),
                 os_error_text(error).c_str());
    write_failed_ = true;
  }
  drop_reason_ = os_error_text(error);
  const std::size_t last_end = done == 0 ? std::string::npos : pending.rfind('\n', done - 1);
  const std::size_t cut_start = last_end == std::string::npos ? 0 : last_end + 1;
  if (done > cut_start) take_back(done - cut_start);
  // A notice that did not make it is tried again; the count it carried still stands.
  if (cut_start >= lines_start && notice_) dropped_ = 0;
  const auto lost_from =
      pending.begin() + static_cast<std::ptrdiff_t>(std::max(cut_start, lines_start));
  dropped_ += static_cast<std::uint64_t>(std::count(lost_from, pending.end(), '\n'));
  pending.clear();
}

void RollingFile::take_back(std::size_t length) {
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  // Shrinking a file needs no space, so this works on a full disk.
  if (end >= static_cast<off_t>(length) &&
      ::ftruncate(fd_.get(), end - static_cast<off_t>(length)) == 0) {
    return;
  }
  line_open_ = true;
}

LogWriter::LogWriter(RollingFile file, std::size_t capacity)
    : file_(std::move(file)),
      capacity_(capacity),
      thread_([this](std::stop_token stop) { run(stop); }) {}

LogWriter::~LogWriter() {
  thread_.request_stop();
  thread_.join();
}

bool LogWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  queued_.notify_one();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void LogWriter::run(std::stop_token stop) {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, stop, [&] { return !queue_.empty(); });
    // Stop ends the loop only once the queue is empty: queued lines are always written out.
    if (queue_.empty()) break;
    batch.swap(queue_);
    lock.unlock();
    file_.write(batch);
    lock.lock();
    written_ += batch.size();
    batch.clear();
    written_cv_.notify_all();
  }
}

}  // namespace wm::plugin
