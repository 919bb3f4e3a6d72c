#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/xpc/connection.h"

namespace wm::codesign {

// The subset of the requirement language the helpers use, clauses joined by "and".
struct Requirement {
  std::optional<std::string> identifier;
  bool anchor_generic = false;
  // Certificate index in the chain (0 is the leaf) -> extension OIDs that must exist.
  std::multimap<int, std::string> extensions;
  std::optional<std::string> leaf_ou;
};
Result<Requirement> parse_requirement(std::string_view text);

// What a signature covers: the identifier, the executable's SHA-256 and each resource's
// SHA-256 by its path relative to the executable's folder.
struct CodeDirectory {
  std::string identifier;
  std::string sha256;
  std::map<std::string, std::string> resources;
  std::string text() const;
  static Result<CodeDirectory> parse(std::string_view text);
};

// The detached signature of an executable lives beside it under this suffix.
inline constexpr const char* kSignatureSuffix = ".sig";

struct SigningIdentity {
  std::string key_pem_path, cert_pem_path;
  std::vector<std::string> chain_pem_paths;
};
// Writes <executable>.sig: the code directory, then a detached CMS signature over it.
Result<void> sign(const std::string& executable, const std::string& identifier,
                  const std::vector<std::string>& resources, const SigningIdentity& identity);

// An executable opened for checking: hashed from this descriptor, never reopened by path.
struct StaticCode {
  UniqueFd fd;
  std::string path;
};

// A peer process's code, tied to the process that sent the message.
struct Code {
  StaticCode code;
  xpc::PeerInfo peer;
};

// What a verified signature says about its signer.
struct SignatureInfo {
  std::string identifier;
  std::optional<std::string> leaf_ou;
  // The resources the signature seals, by their paths relative to the executable's folder.
  std::vector<std::string> resources;
};

// Checks against a configured trust anchor (the root certificate in PEM) that stands for the
// platform vendor's root in "anchor apple generic".
class CodeSigningUtils {
 public:
  // The anchor is read only when it and its folders are root's (or anchor_owner's, for tests)
  // and writable by no one else.
  explicit CodeSigningUtils(std::string anchor_pem_path, uid_t anchor_owner = 0)
      : anchor_(std::move(anchor_pem_path)), anchor_owner_(anchor_owner) {}

  bool validateBinarySecStaticCode(const std::string& path, const std::string& requirement) const;
  std::optional<Code> createSecCodeFromXpcMessage(const xpc::Message& message) const;
  // For a caller checked once at connect: nothing it sends is logged.
  std::optional<Code> createSecCodeFromPeer(const xpc::PeerInfo& peer) const;
  bool validateSecStaticCodeWithRequirements(const StaticCode& code,
                                             const std::string& requirement) const;
  bool validateSecCodeWithRequirements(const Code& code, const std::string& requirement) const;
  static std::optional<Requirement> createSecCodeRequirementRefFromString(const std::string& text);

  // Quiet forms for callers that report failures themselves.
  Result<SignatureInfo> check(const StaticCode& code, const Requirement& requirement) const;
  // The requirement a valid signature meets and a re-signed update of the same code meets too:
  // its identifier, the anchor and, when the leaf names one, the team.
  Result<std::string> designated_requirement(const StaticCode& code) const;

 private:
  std::string anchor_;
  uid_t anchor_owner_;
};

// Platform layer.
Result<StaticCode> open_static_code(const std::string& path);
// The peer's running executable, refused when the process changed since it connected, is
// traced, or runs with loader variables that could change what it executes.
Result<Code> open_peer_code(const xpc::Message& message);
// The same for a peer as it connected, before it sent anything.
Result<Code> open_peer_code(const xpc::PeerInfo& peer);
std::string sha256_hex_of_fd(int fd);
// The trust anchor's text, read through descriptors: every folder from / down and the file itself
// must be owned by root or `owner`, writable by neither group nor others, and no symbolic link.
// Whoever could change it would choose whose code root trusts.
Result<std::string> read_trust_anchor(const std::string& path, uid_t owner = 0);

}  // namespace wm::codesign
