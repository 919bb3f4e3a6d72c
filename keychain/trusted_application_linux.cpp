#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <tuple>

#include "common/unique_fd.h"
#include "keychain/trusted_application.h"
#include "platform/codesign/code_signing.h"

namespace wm::keychain {
namespace {

std::string real_path(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? std::string(resolved) : std::string();
}

// The entries and anchors the running executable has been found to meet. It stays the same
// image until an exec, which starts with this set empty, so a verdict holds for the process.
class Verdicts {
 public:
  using Entry = std::tuple<std::string, TrustedApplication::Kind, std::string, std::string>;
  static Entry entry_of(const TrustedApplication& app, const std::string& anchor_pem_path) {
    return {app.path, app.kind, app.identity, anchor_pem_path};
  }
  bool met(const Entry& entry) {
    std::lock_guard lock(mu_);
    return met_.count(entry) != 0;
  }
  void add(Entry entry) {
    std::lock_guard lock(mu_);
    met_.insert(std::move(entry));
  }

 private:
  std::mutex mu_;
  std::set<Entry> met_;
};

Verdicts& verdicts() {
  // Never destroyed: a caller's thread may still decrypt while the process exits.
  static auto* v = new Verdicts;
  return *v;
}

SecResult<void> check_image(const TrustedApplication& app, const std::string& anchor_pem_path) {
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

}  // namespace

// Only a match is kept: a refusal is checked again on the next call, as before.
SecResult<void> check_running_executable(const TrustedApplication& app,
                                         const std::string& anchor_pem_path) {
  auto entry = Verdicts::entry_of(app, anchor_pem_path);
  if (verdicts().met(entry)) return {};
  auto checked = check_image(app, anchor_pem_path);
  if (checked) verdicts().add(std::move(entry));
  return checked;
}

}  // namespace wm::keychain
