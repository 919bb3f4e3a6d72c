#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "common/result.h"

namespace wm {

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

// The kind of an error number: EEXIST is kAlreadyExists, ENOENT and ESRCH kNotFound, ...
ErrorKind os_error_kind(int error_number);

// An operating-system error as callers show it: "File exists (os error 17)".
inline Error os_error(int error_number) {
  return Error(os_error_text(error_number), os_error_kind(error_number));
}

}  // namespace wm
