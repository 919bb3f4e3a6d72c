/*
 * Opens the files that signature checks depend on, through descriptors and /proc. open_peer_code
 * ties a connected peer to the executable it runs by comparing start time and file identity, then
 * refuses traced processes and certain loader variables; the descriptor it returns is the one
 * whose content gets hashed. read_trust_anchor walks from the root folder to the anchor, checking
 * owner and mode at each step, before reading its text.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

#include "common/checked_open.h"
#include "platform/codesign/code_signing.h"

namespace wm::codesign {
namespace {

// A TracerPid of 0 means no tracer. A status file that cannot be read or lacks the line counts as
// traced, so the caller is refused when in doubt.
bool traced(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return true;
}

// Variables that make the loader run other code than the signed executable.
Result<void> check_environment(pid_t pid) {
  // The "=" makes the whole name match: LD_PRELOAD_X=1 passes, while LD_PRELOAD= is refused even
  // with an empty value.
  static constexpr std::array<std::string_view, 4> kRefused = {
      "LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH=", "GLIBC_TUNABLES="};
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return fail("cannot read the caller's environment");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    for (auto name : kRefused) {
      if (entry.rfind(name, 0) == 0)
        return fail("caller runs with " + std::string(name.substr(0, name.size() - 1)));
    }
  }
  return {};
}

}  // namespace

Result<StaticCode> open_static_code(const std::string& path) {
  auto file = open_checked_regular(path);
  if (!file) {
    if (file.error() == CheckedOpenError::kMissing) return fail("Cannot open " + path);
    return fail("not a regular file: " + path);
  }
  return StaticCode{std::move(file->fd), path};
}

Result<Code> open_peer_code(const xpc::Message& message) {
  // The message must come from the process that connected, not from one it handed the socket to.
  if (message.sender_pid != message.peer.pid) return fail("message sent by another process");
  return open_peer_code(message.peer);
}

Result<Code> open_peer_code(const xpc::PeerInfo& peer) {
  if (peer.pid <= 0) return fail("the caller has ended");
  std::string proc = "/proc/" + std::to_string(peer.pid);
  // This link leads to the file the process is running, even if its path has since been renamed or
  // replaced.
  UniqueFd fd(open((proc + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno).context("Cannot open the caller's executable"));
  char link[PATH_MAX];
  ssize_t n = readlink((proc + "/exe").c_str(), link, sizeof link - 1);
  if (n <= 0) return fail("Cannot read the caller's executable path");
  // readlink adds no terminating NUL, so the length it returned bounds the string.
  std::string path(link, static_cast<size_t>(n));
  // Re-read after opening: the pid must still name the process that connected.
  if (xpc::process_start_time(peer.pid) != peer.start_time)
    return fail("the caller's process changed");
  // running describes the opened file, on_disk whatever now lies at its path. lstat reports a
  // symbolic link there as itself, so a link does not match the running file.
  struct stat running {
  }, on_disk{};
  if (fstat(fd.get(), &running) != 0) return fail(os_error(errno));
  if (running.st_dev != peer.exe_dev || running.st_ino != peer.exe_ino) {
    return fail("the caller executed another program after connecting");
  }
  // The signature beside the path must belong to the very file that runs.
  if (lstat(path.c_str(), &on_disk) != 0 || on_disk.st_dev != running.st_dev ||
      on_disk.st_ino != running.st_ino) {
    return fail("the caller's executable was replaced");
  }
  if (traced(peer.pid)) return fail("the caller is traced");
  if (auto env = check_environment(peer.pid); !env) return fail(env.error());
  return Code{StaticCode{std::move(fd), path}, peer};
}

// For "/etc/wm/root.pem" the loop checks "/", "/etc", "/etc/wm" and then the file. After the last
// part start equals the path's size, 16, and the next pass requires a regular file and stops.
Result<std::string> read_trust_anchor(const std::string& path, uid_t owner) {
  auto refused = [&](const std::string& why) {
    return fail(ErrorKind::kPermissionDenied, "Refusing the trust anchor " + path + ": " + why);
  };
  if (path.empty() || path.front() != '/') return refused("not an absolute path");
  // Each step is opened beneath the checked folder before it, so no name is looked up twice.
  UniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return refused(os_error_text(errno));
  std::string shown = "/";
  size_t start = 1;
  struct stat st {};
  for (;;) {
    if (fstat(at.get(), &st) != 0) return refused(shown + ": " + os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return refused(shown + " is a symbolic link");
    if (st.st_uid != 0 && st.st_uid != owner) return refused(shown + " is not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refused(shown + " is writable by group or others");
    }
    if (start >= path.size()) {
      if (!S_ISREG(st.st_mode)) return refused(shown + " is not a regular file");
      break;
    }
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? path.size() : end + 1;
    // Doubled slashes and "." leave the descriptor where it is, so the next pass merely checks the
    // same folder again.
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused("it names a parent folder");
    shown = path.substr(0, end == std::string::npos ? path.size() : end);
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, which is why the
    // loop tests for links.
    UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return refused(shown + ": " + os_error_text(errno));
    at = std::move(next);
  }
  // Reopened through the checked descriptor, never by its name.
  UniqueFd file = reopen_for_reading(at.get(), st);
  if (!file) return refused(os_error_text(errno));
  constexpr size_t kMaxAnchor = 1 << 20;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(os_error_text(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Tested after appending, so the text can exceed the limit by at most one buffer before it is
    // refused; exactly 1 MiB is accepted.
    if (text.size() > kMaxAnchor) return refused("larger than 1 MiB");
  }
}

}  // namespace wm::codesign
