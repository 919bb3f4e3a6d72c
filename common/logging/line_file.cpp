#include "common/logging/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wm::logging {

namespace {

struct Written {
  std::size_t bytes = 0;
  int error = 0;  // 0 when everything went out
};

// Writes all of `bytes`, again after an interruption, and tells how far it got.
Written write_fully(int fd, std::string_view bytes) {
  Written out;
  while (out.bytes < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + out.bytes, bytes.size() - out.bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.error = n < 0 ? errno : EIO;
      break;
    }
    out.bytes += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

int write_all(int fd, std::string_view bytes) { return write_fully(fd, bytes).error; }

void LineFile::reset(UniqueFd fd) {
  fd_ = std::move(fd);
  failing_ = false;
  line_open_ = false;
}

LineFile::Outcome LineFile::write(std::string pending) {
  if (pending.empty()) return {};
  // In front of the lines: the end of a line that could not be taken back, then the notice.
  std::string front = line_open_ ? "\n" : "";
  if (dropped_ > 0 && notice_) front += notice_(dropped_, drop_reason_);
  const std::size_t lines_start = front.size();
  pending.insert(0, front);

  const auto [done, error] = write_fully(fd_.get(), pending);
  if (done > 0) line_open_ = false;
  if (error == 0) {
    if (notice_) dropped_ = 0;
    failing_ = false;
    return {};
  }

  const Outcome outcome{error, !failing_};
  failing_ = true;
  drop_reason_ = os_error_text(error);
  const std::size_t last_end = done == 0 ? std::string::npos : pending.rfind('\n', done - 1);
  const std::size_t cut_start = last_end == std::string::npos ? 0 : last_end + 1;
  if (done > cut_start) take_back(done - cut_start);
  // A notice that did not make it is tried again; the count it carried still stands.
  if (cut_start >= lines_start && notice_) dropped_ = 0;
  const auto lost_from =
      pending.begin() + static_cast<std::ptrdiff_t>(std::max(cut_start, lines_start));
  dropped_ += static_cast<std::uint64_t>(std::count(lost_from, pending.end(), '\n'));
  return outcome;
}

void LineFile::take_back(std::size_t length) {
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  // Shrinking a file needs no space, so this works on a full disk.
  if (end >= static_cast<off_t>(length) &&
      ::ftruncate(fd_.get(), end - static_cast<off_t>(length)) == 0) {
    return;
  }
  line_open_ = true;
}

}  // namespace wm::logging
