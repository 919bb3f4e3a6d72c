/*
 * Makes and converts P-256 keys and encrypts messages to them with ECIES on OpenSSL. Encryption
 * and decryption share one path: derive_shared_x agrees on a secret, x963_kdf turns it into an AES
 * key, gcm_context prepares the cipher and update runs the data through it. The two directions
 * differ in which side holds the private key and in how the tag is produced or checked. Apart from
 * the algorithms and curve parameters, which are fetched or built once and kept for the life of
 * the process, calls share no state in this code.
 */
#include "keychain/ecies.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <climits>

namespace wm::keychain {
namespace {

using PkeyCtx = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = OpensslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = OpensslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Cipher = OpensslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using ParamBld = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;
// Zeroes the number before freeing it, because private scalars pass through Bignum.
void bn_clear_free(BIGNUM* bn) { BN_clear_free(bn); }
using Bignum = OpensslPtr<BIGNUM, bn_clear_free>;

constexpr const char* kCurve = "prime256v1";
// 128-bit AES for curves of up to 256 bits.
constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kIvSize = 16;

// Secrets wiped when they go out of scope.
struct Secret {
  // The size is fixed here, and the functions that fill a Secret take the wanted output length
  // from it. The vector must not grow later, since a reallocation would leave an unwiped copy
  // behind.
  explicit Secret(std::size_t n) : bytes(n) {}
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Bytes bytes;
};

// Builds a key from the pushed parameters; selection says which parts they must supply, such as
// the curve alone or a whole key pair. The builder stays the caller's, and whatever was pushed by
// pointer has to live until this returns.
Result<EvpKey> from_params(OSSL_PARAM_BLD* bld, int selection) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Null params or ctx are caught here before use. key is filled only on success, so the failure
  // path has nothing to free.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return fail(ErrorKind::kInvalidArgument, openssl_error());
  }
  return EvpKey(key);
}

Result<void> derive_shared_x(EVP_PKEY* own, EVP_PKEY* peer, Secret& z) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  // On input len is the room in z, on output the number of bytes written. Anything but the full 32
  // bytes is refused, because the KDF hashes the whole buffer.
  std::size_t len = z.bytes.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), z.bytes.data(), &len) != 1 || len != z.bytes.size()) {
    return fail("ECIES: key agreement failed: " + openssl_error());
  }
  return {};
}

Result<void> x963_kdf(const std::string& digest, const Secret& z,
                      std::span<const std::uint8_t> shared_info, Secret& out) {
  // Fetched once: a fetch searches the providers under a lock, on every message otherwise.
  static const Kdf kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return fail("ECIES: no X9.63 KDF: " + openssl_error());
  // OSSL_PARAM holds non-const pointers for getters and setters alike, hence the casts; the
  // derivation only reads these inputs. The array borrows digest, z and shared_info, which all
  // outlive the call. Length 0 for the digest name means up to its terminator.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest.c_str()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(z.bytes.data()), z.bytes.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(shared_info.data()), shared_info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) {
    return fail("ECIES: key derivation failed: " + openssl_error());
  }
  return {};
}

// Runs the cipher over the input in pieces the int-sized OpenSSL calls take.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in,
            std::uint8_t* out) {
  // 2^30 fits in an int. An input of 2.5 GiB runs as two pieces of 1 GiB and one of 0.5 GiB, while
  // an empty input makes no cipher call and succeeds.
  constexpr std::size_t kPiece = 1 << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    int n = static_cast<int>(std::min(kPiece, in.size() - done));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, n)
                     : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, n);
    // GCM gives out one byte for each byte taken in, so input and output share the offset done. A
    // short write would put them out of step.
    if (ok != 1 || written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns a context ready for data, or null on failure. The fixed IV requires that no AES key ever
// encrypts two messages; ecies_encrypt keeps to this by making a new ephemeral key for each call.
CipherCtx gcm_context(bool encrypt, const Secret& key) {
  static const std::uint8_t kZeroIv[kIvSize] = {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
              const unsigned char*) = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // Fetched once, as the KDF.
  static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  // The cipher is chosen first without key or IV, because the IV length can be set only once the
  // cipher is known. GCM defaults to 12 bytes, so the length must become 16 before the last call
  // reads the IV.
  if (!aes || init(ctx.get(), aes.get(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.bytes.data(), kZeroIv) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<EvpKey> generate_p256_key() {
  EvpKey key(EVP_EC_gen(kCurve));
  if (!key) return fail("EC key generation failed: " + openssl_error());
  return key;
}

Result<Bytes> public_point(EVP_PKEY* key) {
  Bytes point(kPointSize);
  std::size_t len = 0;
  // The length and the leading 04 are both checked, so a key on another curve or in compressed
  // form is refused rather than stored in the wrong shape.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &len) != 1 ||
      len != kPointSize || point[0] != 0x04) {
    return fail("not an uncompressed P-256 public key: " + openssl_error());
  }
  return point;
}

Result<Bytes> private_scalar(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the number; Bignum then owns it and wipes it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return fail("not a private key: " + openssl_error());
  }
  Bignum bn(raw);
  Bytes scalar(kScalarSize);
  // Pads with zeros on the left, so a small scalar still fills 32 bytes: the value 1 becomes 31
  // zero bytes and 01. A number too large for the buffer gives a negative result.
  if (BN_bn2binpad(bn.get(), scalar.data(), static_cast<int>(scalar.size())) < 0) {
    return fail("private scalar too large");
  }
  return scalar;
}

Result<EvpKey> public_key_from_point(std::span<const std::uint8_t> point) {
  // The size test comes first, so an empty span is never indexed.
  if (point.size() != kPointSize || point[0] != 0x04) {
    return fail(ErrorKind::kInvalidArgument, "not an uncompressed point");
  }
  // The curve's parameters made once; a key built on them takes a quarter of the time of one
  // built from named parameters, which counts on every decryption.
  static const Result<EvpKey> curve = [] {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1) {
      return Result<EvpKey>(fail(openssl_error()));
    }
    return from_params(bld.get(), EVP_PKEY_KEY_PARAMETERS);
  }();
  // A failed first build is kept too, and later calls return the same error.
  if (!curve) return fail(curve.error());
  EvpKey key(EVP_PKEY_new());
  // Decoding checks that the point lies on the curve.
  if (!key || EVP_PKEY_copy_parameters(key.get(), curve->get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1) {
    return fail(ErrorKind::kInvalidArgument, openssl_error());
  }
  return key;
}

Result<EvpKey> private_key_from(std::span<const std::uint8_t> scalar,
                                std::span<const std::uint8_t> point) {
  if (scalar.size() != kScalarSize || point.size() != kPointSize) {
    return fail(ErrorKind::kInvalidArgument, "bad key sizes");
  }
  // Allocated from OpenSSL's secure heap where one is set up. The builder keeps a pointer to bn,
  // not a copy, so bn has to live until from_params has converted the parameters.
  Bignum bn(BN_secure_new());
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn || !bld || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), bn.get()) ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return fail(openssl_error());
  }
  return from_params(bld.get(), EVP_PKEY_KEYPAIR);
}

Result<Bytes> ecies_encrypt(EVP_PKEY* recipient, std::span<const std::uint8_t> plaintext,
                            const std::string& digest) {
  auto ephemeral = generate_p256_key();
  if (!ephemeral) return fail(ephemeral.error());
  auto e = public_point(ephemeral->get());
  if (!e) return fail(e.error());
  Secret z(kScalarSize), key(kAesKeySize);
  if (auto ok = derive_shared_x(ephemeral->get(), recipient, z); !ok) return fail(ok.error());
  // E goes into the derivation as shared info, which ties the AES key to the very point sent along
  // with the message.
  if (auto ok = x963_kdf(digest, z, *e, key); !ok) return fail(ok.error());

  // Five bytes of plaintext give 65 + 5 + 16 = 86 bytes: E at 0, C at 65 and T at 70.
  Bytes out(kPointSize + plaintext.size() + kTagSize);
  std::copy(e->begin(), e->end(), out.begin());
  CipherCtx ctx = gcm_context(true, key);
  int final_len = 0;
  // The order matters: the tag exists only after the final call. That call adds no bytes in GCM,
  // so the tag is written right behind C.
  if (!ctx || !update(ctx.get(), true, plaintext, out.data() + kPointSize) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kPointSize + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kPointSize + plaintext.size()) != 1) {
    return fail("ECIES: AES-GCM encryption failed: " + openssl_error());
  }
  return out;
}

Result<Bytes> ecies_decrypt(EVP_PKEY* recipient, std::span<const std::uint8_t> ciphertext,
                            const std::string& digest) {
  // The lengths below subtract kMinCiphertextSize, 81, and would wrap around for shorter input.
  // Exactly 81 bytes is valid and stands for an empty plaintext.
  if (ciphertext.size() < kMinCiphertextSize) {
    return fail(ErrorKind::kInvalidArgument,
                "ECIES: ciphertext of " + std::to_string(ciphertext.size()) +
                    " bytes is shorter than an ephemeral key and a tag");
  }
  auto e = ciphertext.first(kPointSize);
  auto body = ciphertext.subspan(kPointSize, ciphertext.size() - kMinCiphertextSize);
  auto tag = ciphertext.last(kTagSize);
  auto ephemeral = public_key_from_point(e);
  if (!ephemeral) {
    // A bad point is expected input, so its entries are taken off OpenSSL's error queue and cannot
    // turn up in the report of a later, unrelated failure.
    ERR_clear_error();
    return fail(ErrorKind::kInvalidArgument, "ECIES: ephemeral key is not a point on P-256");
  }
  Secret z(kScalarSize), key(kAesKeySize);
  // The roles are swapped against encryption: own private key with the sender's ephemeral point.
  // Both sides reach the same x-coordinate.
  if (auto ok = derive_shared_x(recipient, ephemeral->get(), z); !ok) return fail(ok.error());
  if (auto ok = x963_kdf(digest, z, e, key); !ok) return fail(ok.error());

  Bytes out(body.size());
  CipherCtx ctx = gcm_context(false, key);
  // The expected tag must be in place before the final call, which does the comparison. Until then
  // out holds unauthenticated plaintext.
  if (!ctx || !update(ctx.get(), false, body, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return fail("ECIES: AES-GCM decryption failed: " + openssl_error());
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    ERR_clear_error();
    // Nothing decrypted may survive a wrong tag, so the buffer is wiped before it is freed and the
    // caller gets only the error.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ErrorKind::kInvalidArgument, "ECIES: authentication tag does not match");
  }
  return out;
}

}  // namespace wm::keychain
