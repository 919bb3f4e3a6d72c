/*
 * Keeps a log file owned by root with mode 0644, and compares a digest with the one built in.
 * validateLogFile leads: it checks the owner by name, replaces a file that is not root's, then
 * hands over to setFilePermissions, whose reading of the mode decides the result. Failures are
 * written to the helper's log.
 */
#include "helper/file_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "helper/helper_log.h"

#ifndef WM_CORRECT_OPENVPN_SHA256
#define WM_CORRECT_OPENVPN_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace wm::helper {
namespace {

constexpr const char* CORRECT_OPENVPN_SHA256 = WM_CORRECT_OPENVPN_SHA256;

// lstat judges a link by its own owner, not its target's. A uid without an account comes back as
// digits, such as "65534", which cannot match "root".
Result<std::string> owner_name(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(4096);
  int rc = getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(os_error(rc));
  if (found == nullptr) return std::to_string(st.st_uid);
  return std::string(pw.pw_name);
}

}  // namespace

bool FileUtils::setFilePermissions(const std::string& path) {
  // chmod follows links; the log folder is root's, so no other user can plant one there.
  if (chmod(path.c_str(), 0644) != 0) {
    hlog("Permission setting failed with error: {}", os_error_text(errno));
  }
  // The mode read back decides, so a failed chmod still passes when the file already had 0644.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    hlog("Permission Check Error: {}", os_error_text(errno));
    return false;
  }
  // The mask keeps the setuid, setgid and sticky bits, so 04644 does not pass as 0644.
  int perms = static_cast<int>(st.st_mode & 07777);
  if (perms == 0644) {
    // The number is printed in decimal: 0644 appears as 420.
    hlog("posix perms: {}", perms);
    return true;
  }
  hlog("log file posix permissions incorrect");
  return false;
}

bool FileUtils::verifyFileOwner(const std::string& path) {
  auto owner = owner_name(path);
  if (!owner) {
    hlog("File Ownership Error: {}", owner.error().message());
    hlog("File Path: {} owner: {}", path, "(null)");
    return false;
  }
  hlog("File Path: {} owner: {}", path, *owner);
  return *owner == "root";
}

void FileUtils::recreateLogFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    hlog("Recreate log file failed with error: {}", os_error_text(errno));
  }
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  auto owner = owner_name(path);
  if (!owner) {
    hlog("New File Owner Error: {}", owner.error().message());
    return;
  }
  hlog("new owner: {}", *owner);
}

bool FileUtils::validateLogFile(const std::string& path) {
  if (!verifyFileOwner(path)) {
    hlog("File owner does not match, recreating log file.");
    recreateLogFile(path);
    // recreateLogFile returns nothing, so a failed unlink or open shows only in this second look
    // at the owner.
    auto owner = owner_name(path);
    if (!owner || *owner != "root") {
      hlog("File is not owned by root: {}", path);
      return false;
    }
  }
  return setFilePermissions(path);
}

bool FileUtils::validateOpenVpnShaSum(const std::string& hex_digest) {
  if (hex_digest == CORRECT_OPENVPN_SHA256) {
    hlog("Checksum match success");
    return true;
  }
  hlog("Installed openvpn sha-256 checksum is incorrect.");
  return false;
}

}  // namespace wm::helper
