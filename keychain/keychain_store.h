#pragma once

#include <cstdint>
#include <string>

#include "keychain/ecies.h"
#include "keychain/sec_status.h"
#include "keychain/trusted_application.h"

namespace wm::keychain {

// One stored private key item, as a lookup finds it; the private key itself stays sealed.
struct StoredKey {
  std::int64_t sequence = 0;
  std::string label;
  Bytes public_point;
  // SHA-1 of the public point, as the platform labels key items.
  Bytes application_label;
  std::string access_descriptor;
  TrustedApplication application;
};

// The System keychain's store: an SQLite file of key items (root:root 0600) whose private keys
// are sealed with AES-256-GCM under a 32-byte system key (root only, 0400, made on first use).
// Writers hold an flock on the store's folder; each call opens its own connection.
class KeychainStore {
 public:
  KeychainStore(std::string path, std::string system_key_path)
      : path_(std::move(path)), system_key_path_(std::move(system_key_path)) {}

  // What opening the keychain can check: a store, where there is one, is a regular file.
  SecResult<void> check_openable() const;
  // Adds a public and a private item for the pair, labelled tag+"public" and tag+"private", both
  // with the access list. Needs root.
  SecResult<StoredKey> add_pair(const std::string& tag, EVP_PKEY* key,
                                const std::string& access_descriptor,
                                const TrustedApplication& application) const;
  // The newest private key item with the label: two pairs under one tag stay apart, and a
  // lookup after a generate finds the key just made.
  SecResult<StoredKey> find_private_key(const std::string& label) const;
  // The private key of an item, unsealed with the system key.
  SecResult<EvpKey> unseal(const StoredKey& item) const;

 private:
  std::string path_, system_key_path_;
};

}  // namespace wm::keychain
