/*
 * Turns errno numbers into message text and an error kind to branch on. Both functions work from
 * the number alone, so callers must save errno before another call changes it.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace wm {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

ErrorKind os_error_kind(int error_number) {
  switch (error_number) {
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case ENOENT:
    case ESRCH:
      return ErrorKind::kNotFound;
    case EPERM:
    case EACCES:
      return ErrorKind::kPermissionDenied;
    case EINVAL:
      return ErrorKind::kInvalidArgument;
    case ETIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case EAGAIN:
      return ErrorKind::kUnavailable;
    // Numbers without a case, such as ENOMEM, still give a usable error.
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace wm
