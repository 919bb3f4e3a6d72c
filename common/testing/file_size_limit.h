#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <optional>

namespace wm::test_support {

// Lets this process's files grow only so far, as a full disk would: a write past the limit is
// cut short, the next one fails with EFBIG. The old limit is back when it goes.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // At most `bytes` per file; none: the old limit.
  void set(std::optional<std::uintmax_t> bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes ? static_cast<rlim_t>(*bytes) : saved_.rlim_cur;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace wm::test_support
