#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/unique_fd.h"
#include "helper/codesign/code_signing.h"
#include "keychain/trusted_application.h"

namespace wm::keychain {
namespace {

std::string real_path(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? std::string(resolved) : std::string();
}

}  // namespace

SecResult<void> check_running_executable(const TrustedApplication& app,
                                         const std::string& anchor_pem_path) {
  // A deleted or replaced executable resolves to no path, or another one.
  std::string running = real_path("/proc/self/exe");
  if (running.empty() || running != real_path(app.path.c_str())) {
    return sec_fail(errSecAuthFailed);
  }
  // The running image itself, not whatever the path names by now.
  UniqueFd exe(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat image {};
  if (!exe || fstat(exe.get(), &image) != 0) return sec_fail(errSecAuthFailed);
  if (app.kind == TrustedApplication::Kind::kSha256) {
    if (codesign::sha256_hex_of_fd(exe.get()) != app.identity) return sec_fail(errSecAuthFailed);
    return {};
  }
  // The signature lies beside the path, so the path must still name the running file.
  auto code = codesign::open_static_code(running);
  struct stat on_disk {};
  if (!code || fstat(code->fd.get(), &on_disk) != 0 || on_disk.st_dev != image.st_dev ||
      on_disk.st_ino != image.st_ino) {
    return sec_fail(errSecAuthFailed);
  }
  auto requirement = codesign::parse_requirement(app.identity);
  if (!requirement) return sec_fail(errSecAuthFailed);
  auto checked = codesign::CodeSigningUtils(anchor_pem_path).check(*code, *requirement);
  // A refused trust anchor refuses every caller: the reason is the administrator's to see.
  if (!checked && checked.error().is(ErrorKind::kPermissionDenied)) {
    return sec_fail(errSecAuthFailed, checked.error().message());
  }
  if (!checked) return sec_fail(errSecAuthFailed);
  return {};
}

}  // namespace wm::keychain
