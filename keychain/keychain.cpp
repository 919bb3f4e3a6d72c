/*
 * Makes key pairs, finds them again, and encrypts and decrypts with them, turning failures into a
 * message on standard output and a null result. A key object carries its public half; one from the
 * store also carries a copy of its configuration and stored record, so decrypting can go back to
 * the store by itself. Encrypting needs the public half alone. Decrypting first checks the running
 * program against the application recorded with the key, then unseals the private half for that
 * one call. Successful results are autoreleased, so the calling thread needs a pool.
 */
#include "keychain/keychain.h"

#include <cstdio>

namespace wm::keychain {
namespace {

// One line per message, written at once so concurrent callers never interleave.
void say(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Registered on first use and fixed from then on. as_key() and WmSecKey::type_id() must both get
// their id here, or as_key() would refuse real keys.
CFTypeID key_type_id() {
  static const CFTypeID id = cf::register_type();
  return id;
}

// Checked through the base: a caller may pass any object where a key belongs.
const WmSecKey* as_key(SecKeyRef key) {
  return key && CFGetTypeID(key) == key_type_id() ? key : nullptr;
}

bool is_data(CFDataRef data) { return data && CFGetTypeID(data) == CFDataGetTypeID(); }

// A view, not a copy: it is good only while the data object lives.
std::span<const std::uint8_t> bytes_of(CFDataRef data) {
  return {CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data))};
}

template <class T>
T autoreleased(T object) {
  CFAutorelease(object);
  return object;
}

cf::Ref<CFErrorRef> error_of(const SecFailure& failure) {
  return cf::Ref<CFErrorRef>(cf::make_status_error(failure.status, failure.description));
}

// Decrypting uses the private key, which only the trusted application may do.
SecResult<Bytes> decrypt_with(const WmSecKey& key, CFDataRef data) {
  if (!key.item) return sec_fail(errSecParam, "ECIES: the key has no private half");
  const auto& config = key.item->config;
  // Comes before the store is touched, so the private key is not unsealed for a program that is
  // refused. It is repeated on each call, since a key object may outlive a change to the
  // application.
  if (auto ok = check_running_executable(key.item->stored.application, config.anchor_pem_path);
      !ok) {
    return tl::unexpected(ok.error());
  }
  KeychainStore store(config.keychain_path, config.system_key_path);
  auto private_key = store.unseal(key.item->stored);
  if (!private_key) return tl::unexpected(private_key.error());
  auto plaintext = ecies_decrypt(private_key->get(), bytes_of(data));
  if (!plaintext) return sec_fail(errSecParam, plaintext.error().message());
  return std::move(*plaintext);
}

// A reference to a stored private key; the private half stays in the store.
SecResult<cf::Ref<SecKeyRef>> key_for(const KeychainConfig& config, StoredKey stored) {
  auto public_key = public_key_from_point(stored.public_point);
  if (!public_key) return sec_fail(errSecNoSuchKeychain, "stored public key is damaged");
  return cf::Ref<SecKeyRef>(
      new WmSecKey(std::move(*public_key), WmSecKey::Item{config, std::move(stored)}));
}

// The fresh pair is dropped on return. What remains of the private half is the sealed copy in the
// store; the returned key holds the public half and the record.
SecResult<cf::Ref<SecKeyRef>> make_pair_in(const KeychainStore& store, const KeychainConfig& config,
                                           const std::string& tag,
                                           const TrustedApplication& application) {
  auto pair = generate_p256_key();
  if (!pair) return sec_fail(errSecParam, pair.error().message());
  auto stored = store.add_pair(tag, pair->get(), kAccessDescriptor, application);
  if (!stored) return tl::unexpected(stored.error());
  return key_for(config, std::move(*stored));
}

}  // namespace

KeychainConfig builtin_config() {
  return {"/Library/Keychains/System.keychain", "/Library/Keychains/SystemKey",
          "/Library/Application Support/Wendmere Client/Staging/WendmereClientShell/"
          "wendmereclient-shelld.app/Contents/MacOS/wendmereclient-shelld",
          WM_CODESIGN_ANCHOR};
}

SecKeyRef generate_key(const KeychainConfig& config, const char* tag) {
  if (!tag) {
    say("Key tag is null.");
    return nullptr;
  }
  KeychainStore store(config.keychain_path, config.system_key_path);
  // A missing store passes, since add_pair() makes it; what fails here is reported before the
  // application is examined.
  if (auto ok = store.check_openable(); !ok) {
    say("Failed to open system keychain: " + status_text(ok.error().status));
    return nullptr;
  }
  auto application =
      make_trusted_application(config.trusted_application_path, config.anchor_pem_path);
  if (!application) {
    say("Failed to create trusted application: " + status_text(application.error().status));
    return nullptr;
  }
  auto made = make_pair_in(store, config, tag, *application);
  if (!made) {
    say("Error generating key pair: " + cf::localized_description(error_of(made.error()).get()));
    return nullptr;
  }
  // release() gives the reference up to the pool; otherwise the Ref and the pool would both
  // release it.
  return autoreleased<SecKeyRef>(made->release());
}

SecKeyRef get_key(const KeychainConfig& config, const char* tag) {
  if (!tag) {
    say("Key tag is null.");
    return nullptr;
  }
  KeychainStore store(config.keychain_path, config.system_key_path);
  // The label that add_pair() gives the private row: the tag "shell" is looked up as
  // "shellprivate".
  auto stored = store.find_private_key(std::string(tag) + "private");
  auto key = stored ? key_for(config, std::move(*stored)) : tl::unexpected(stored.error());
  if (!key) {
    say("Error retrieving key: " + status_text(key.error().status));
    return nullptr;
  }
  return autoreleased<SecKeyRef>(key->release());
}

CFDataRef encrypt_data(CFDataRef data, SecKeyRef key) {
  const WmSecKey* k = as_key(key);
  // Stands when the key or the data is null or of another type, so those cases take the same
  // message path as a failed encryption.
  SecResult<Bytes> ciphertext = sec_fail(errSecParam);
  if (k && is_data(data)) {
    auto made = ecies_encrypt(k->public_key.get(), bytes_of(data));
    ciphertext =
        made ? SecResult<Bytes>(std::move(*made)) : sec_fail(errSecParam, made.error().message());
  }
  if (!ciphertext) {
    say("Error encrypting data: " + cf::full_description(error_of(ciphertext.error()).get()));
    return nullptr;
  }
  return autoreleased(cf::make_data(std::move(*ciphertext)));
}

CFDataRef decrypt_data(CFDataRef data, SecKeyRef key) {
  const WmSecKey* k = as_key(key);
  SecResult<Bytes> plaintext = k && is_data(data) ? decrypt_with(*k, data) : sec_fail(errSecParam);
  if (!plaintext) {
    say("Error decrypting data: " + cf::full_description(error_of(plaintext.error()).get()));
    return nullptr;
  }
  return autoreleased(cf::make_data(std::move(*plaintext)));
}

}  // namespace wm::keychain

CFTypeID WmSecKey::type_id() const { return wm::keychain::key_type_id(); }
