/*
 * Admits a path for reading in two stages: an O_PATH descriptor pins the inode without opening its
 * contents, the checks run on that descriptor, and then the same inode is opened for data. The
 * magic-number switch decides which file systems are refused. Refusals come back as
 * CheckedOpenError values, while the reopening step reports through an empty descriptor and errno.
 */
#include "common/checked_open.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace wm {

bool is_pseudo_file_system(long magic) {
  switch (magic) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case NSFS_MAGIC:
    case PIPEFS_MAGIC:
    case SOCKFS_MAGIC:
    case ANON_INODE_FS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

tl::expected<CheckedFile, CheckedOpenError> open_checked_regular(const std::string& path,
                                                                 int dirfd) {
  UniqueFd handle(openat(dirfd, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) {
    // ENOTDIR counts as missing too: in "file/below", where "file" is a regular file, nothing can
    // exist at that path.
    return tl::unexpected(errno == ENOENT || errno == ENOTDIR ? CheckedOpenError::kMissing
                                                              : CheckedOpenError::kUnreadable);
  }
  CheckedFile out;
  if (fstat(handle.get(), &out.st) != 0) return tl::unexpected(CheckedOpenError::kUnreadable);
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing, so the link has to be
  // refused here. Links in earlier components are still followed.
  if (S_ISLNK(out.st.st_mode)) return tl::unexpected(CheckedOpenError::kSymbolicLink);
  if (!S_ISREG(out.st.st_mode)) return tl::unexpected(CheckedOpenError::kNotRegular);
  struct statfs fs {};
  if (fstatfs(handle.get(), &fs) != 0) return tl::unexpected(CheckedOpenError::kUnreadable);
  if (is_pseudo_file_system(static_cast<long>(fs.f_type)))
    return tl::unexpected(CheckedOpenError::kPseudoFs);
  out.fd = reopen_for_reading(handle.get(), out.st);
  if (!out.fd) return tl::unexpected(CheckedOpenError::kUnreadable);
  return out;
}

UniqueFd reopen_for_reading(int path_fd, const struct stat& st) {
  // Reopening through the descriptor reaches the inode just checked, whatever the path names now.
  std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  // O_NOFOLLOW must stay out of these flags, because the /proc/self/fd entry is itself a link that
  // has to be followed.
  UniqueFd fd(open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat again {};
  // Device and inode are compared together, since inode numbers repeat across file systems.
  if (fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    errno = ESTALE;
    return UniqueFd();
  }
  // Blocking reads from here on: it is a regular file.
  fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

}  // namespace wm
