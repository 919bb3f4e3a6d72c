#include "common/logging/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wm::logging {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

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
