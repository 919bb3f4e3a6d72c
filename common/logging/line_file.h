#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace wm::logging {

// The whole line (line feed included) that tells how many lines could not be written and why.
using DropNotice = std::function<std::string(std::uint64_t dropped, const std::string& why)>;

// Whole lines appended to one file. A write that fails (a full disk) loses the lines it could
// not finish: a line cut short is taken back out of the file, so the next line never joins it,
// and the lost lines are counted. With a notice, the first write that works again starts with
// it, once, for that count; without one, lost lines are only counted.
//
// Used by one thread at a time. The file is the caller's to choose and rotate.
class LineFile {
 public:
  // How one write went: `error` is the system's error number, 0 when every line went out;
  // `first_failure` marks the first failed write since the last one that worked.
  struct Outcome {
    int error = 0;
    bool first_failure = false;
  };

  explicit LineFile(DropNotice notice = {}) : notice_(std::move(notice)) {}

  // Writes to `fd` from now on (opened for appending). Lost lines stay counted.
  void reset(UniqueFd fd);
  bool is_open() const { return static_cast<bool>(fd_); }

  // Appends `lines`, each ended by a line feed, in as few writes as the system allows.
  Outcome write(std::string lines);

  // Lines lost since the last notice was written (since the start, without a notice).
  std::uint64_t dropped() const { return dropped_; }

 private:
  // Takes the last `length` bytes, a line cut short, back out of the file.
  void take_back(std::size_t length);

  DropNotice notice_;
  UniqueFd fd_;
  bool failing_ = false;
  std::uint64_t dropped_ = 0;
  std::string drop_reason_;
  // Set when a cut line could not be taken back: the next write ends it first.
  bool line_open_ = false;
};

// Writes all of `bytes` to `fd`, again after an interruption; the error number of a failed
// write, 0 when everything went out.
int write_all(int fd, std::string_view bytes);

}  // namespace wm::logging
