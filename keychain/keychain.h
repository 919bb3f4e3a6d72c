#pragma once

#include <KeyCoffer.h>

#include <optional>
#include <string>

#include "keychain/ecies.h"
#include "keychain/keychain_store.h"
#include "platform/corefoundation/cf_object.h"

namespace wm::keychain {

// Where the keychain lives and whom its keys trust; the library's exports use the built-in one.
struct KeychainConfig {
  std::string keychain_path;
  std::string system_key_path;
  std::string trusted_application_path;
  // The root certificate a signed trusted application must chain to.
  std::string anchor_pem_path;
};
KeychainConfig builtin_config();

inline constexpr const char* kAccessDescriptor = "Daemon Key Access";

// The operations behind the exports, with their messages on standard output. Results follow
// the get rule: autoreleased into the calling thread's innermost pool.
SecKeyRef generate_key(const KeychainConfig& config, const char* tag);
SecKeyRef get_key(const KeychainConfig& config, const char* tag);
CFDataRef encrypt_data(CFDataRef data, SecKeyRef key);
CFDataRef decrypt_data(CFDataRef data, SecKeyRef key);

}  // namespace wm::keychain

// A key: its public half, and for a keychain private key the item that holds the private half.
struct WmSecKey final : wm::cf::Object {
  struct Item {
    wm::keychain::KeychainConfig config;
    wm::keychain::StoredKey stored;
  };
  WmSecKey(wm::keychain::EvpKey key, std::optional<Item> i)
      : public_key(std::move(key)), item(std::move(i)) {}
  CFTypeID type_id() const override;
  wm::keychain::EvpKey public_key;
  std::optional<Item> item;
};
