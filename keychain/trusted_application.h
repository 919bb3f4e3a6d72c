#pragma once

#include <string>

#include "keychain/sec_status.h"

namespace wm::keychain {

// An access list entry: an executable's path and what identifies its code there.
struct TrustedApplication {
  enum class Kind { kRequirement, kSha256 };
  std::string path;
  Kind kind = Kind::kSha256;
  // The designated requirement of a signed executable, else the file's SHA-256 in hex.
  std::string identity;
};

std::string kind_name(TrustedApplication::Kind kind);
SecResult<TrustedApplication::Kind> kind_from_name(const std::string& name);

// The entry for the executable at `path` as it is now: signed code by its signature's identity
// (checked against the anchor), unsigned code by its digest.
SecResult<TrustedApplication> make_trusted_application(const std::string& path,
                                                       const std::string& anchor_pem_path);

// Platform layer: whether the running executable is the trusted one, at its path and with its
// identity. An in-process check: it keeps other programs of the user away from the key, not root.
SecResult<void> check_running_executable(const TrustedApplication& app,
                                         const std::string& anchor_pem_path);

}  // namespace wm::keychain
