/*
 * Builds the access list entry for an executable and converts its kind to and from text. The code
 * is opened once, then identified by its designated requirement if a signature file lies beside
 * it, or else by its SHA-256.
 */
#include "keychain/trusted_application.h"

#include <sys/stat.h>

#include "platform/codesign/code_signing.h"

namespace wm::keychain {

std::string kind_name(TrustedApplication::Kind kind) {
  return kind == TrustedApplication::Kind::kRequirement ? "requirement" : "sha256";
}

// Must accept exactly what kind_name produces; other text is an error, not a default kind.
SecResult<TrustedApplication::Kind> kind_from_name(const std::string& name) {
  if (name == "requirement") return TrustedApplication::Kind::kRequirement;
  if (name == "sha256") return TrustedApplication::Kind::kSha256;
  return sec_fail(errSecNoSuchKeychain, "unknown trusted application kind " + name);
}

SecResult<TrustedApplication> make_trusted_application(const std::string& path,
                                                       const std::string& anchor_pem_path) {
  auto code = codesign::open_static_code(path);
  if (!code) return sec_fail(errSecCSStaticCodeNotFound, code.error().full());
  struct stat sig {};
  // lstat does not follow links, so even a dangling one counts as a signature. From there a
  // failure is returned and never falls back to the digest.
  if (lstat((path + codesign::kSignatureSuffix).c_str(), &sig) == 0) {
    auto requirement = codesign::CodeSigningUtils(anchor_pem_path).designated_requirement(*code);
    if (!requirement) return sec_fail(errSecCSSignatureFailed, requirement.error().full());
    return TrustedApplication{path, TrustedApplication::Kind::kRequirement, *requirement};
  }
  // Hashes through the descriptor already open, so replacing the file at the path meanwhile does
  // not change what is read.
  std::string digest = codesign::sha256_hex_of_fd(code->fd.get());
  if (digest.empty()) return sec_fail(errSecCSStaticCodeNotFound, "cannot read " + path);
  return TrustedApplication{path, TrustedApplication::Kind::kSha256, digest};
}

}  // namespace wm::keychain
