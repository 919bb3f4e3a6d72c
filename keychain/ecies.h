#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/openssl_util.h"
#include "common/result.h"

namespace wm::keychain {

using EvpKey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Bytes = std::vector<std::uint8_t>;

// P-256 keys in the forms the keychain stores: the public point 04||X||Y and the 32-byte scalar.
inline constexpr std::size_t kPointSize = 65;
inline constexpr std::size_t kScalarSize = 32;

Result<EvpKey> generate_p256_key();
Result<Bytes> public_point(EVP_PKEY* key);
Result<Bytes> private_scalar(EVP_PKEY* key);
// Fails unless the point is an uncompressed point on the curve.
Result<EvpKey> public_key_from_point(std::span<const std::uint8_t> point);
Result<EvpKey> private_key_from(std::span<const std::uint8_t> scalar,
                                std::span<const std::uint8_t> point);

// ECIES, standard X9.63 variant: ephemeral E (65 bytes), Z = ECDH x-coordinate, a 16-byte AES
// key from the X9.63 KDF over Z with E as shared info, AES-128-GCM with an all-zero 16-byte IV
// and no AAD. Output E || C || T (16-byte tag). The KDF's digest is a parameter so vectors of
// the other digests of this family test the same code.
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinCiphertextSize = kPointSize + kTagSize;
Result<Bytes> ecies_encrypt(EVP_PKEY* recipient, std::span<const std::uint8_t> plaintext,
                            const std::string& digest = "SHA256");
Result<Bytes> ecies_decrypt(EVP_PKEY* recipient, std::span<const std::uint8_t> ciphertext,
                            const std::string& digest = "SHA256");

}  // namespace wm::keychain
