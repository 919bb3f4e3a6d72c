// The library's five exports; everything else stays inside it (key_coffer.map).
#include <KeyCoffer.h>

#include "keychain/keychain.h"

extern "C" {

SecKeyRef generateKeyInKeychain(const char* keyTag) {
  return wm::keychain::generate_key(wm::keychain::builtin_config(), keyTag);
}

SecKeyRef getKeychainKey(const char* keyTag) {
  return wm::keychain::get_key(wm::keychain::builtin_config(), keyTag);
}

CFDataRef encryptData(CFDataRef data, SecKeyRef key) {
  return wm::keychain::encrypt_data(data, key);
}

CFDataRef decryptData(CFDataRef encryptedData, SecKeyRef key) {
  return wm::keychain::decrypt_data(encryptedData, key);
}

// Linux has no such hardware; a TPM holds keys differently and is not offered in its place.
bool isSecureEnclaveAvailable(void) { return false; }
}
