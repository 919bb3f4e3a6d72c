#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace wm {

// Why a file was not opened for reading.
enum class CheckedOpenError {
  kMissing,       // nothing at the path, or a folder on the way is missing
  kSymbolicLink,  // the last component is a link
  kNotRegular,    // a device, FIFO, socket, folder or terminal
  kPseudoFs,      // a file the kernel makes up (proc, sysfs, ...): its owner says nothing
  kUnreadable,
};

struct CheckedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens a regular file for reading without opening anything else first: the path is taken with
// O_PATH|O_NOFOLLOW, checked on that descriptor, and only then reopened through it with
// O_RDONLY|O_NOCTTY. dirfd as for openat.
tl::expected<CheckedFile, CheckedOpenError> open_checked_regular(const std::string& path,
                                                                 int dirfd = AT_FDCWD);

// Reopens the file an O_PATH descriptor holds, for reading, through that descriptor; fails (an
// invalid descriptor, errno set) unless it reaches the inode `st` describes.
UniqueFd reopen_for_reading(int path_fd, const struct stat& st);

// True for file systems whose files the kernel synthesises.
bool is_pseudo_file_system(long magic);

}  // namespace wm
