// Ciphertexts and stored public points come from outside the library: any bytes decrypt, or fail
// to, without a crash; what encrypts decrypts back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "keychain/ecies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::keychain;
  static EVP_PKEY* const key = generate_p256_key().value().release();
  const std::span<const std::uint8_t> bytes(data, size);
  (void)ecies_decrypt(key, bytes);
  (void)public_key_from_point(bytes);
  auto sealed = ecies_encrypt(key, bytes);
  if (!sealed) std::abort();
  auto opened = ecies_decrypt(key, *sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
  return 0;
}
