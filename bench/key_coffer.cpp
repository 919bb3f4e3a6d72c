// ECIES through the keychain library (encryptData, decryptData with a stored key) against the
// same scheme in raw OpenSSL calls with a key in memory: ECDH with a fresh key, the X9.63 KDF,
// AES-128-GCM. Runs itself from the shell's trusted path, where the library lets it decrypt.
//
//   key_coffer_bench      (as root, inside tests/nsrun.sh)
#include <KeyCoffer.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/corefoundation/cf_object.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const fs::path kTrustedPath =
    "/Library/Application Support/Wendmere Client/Staging/WendmereClientShell/"
    "wendmereclient-shelld.app/Contents/MacOS/wendmereclient-shelld";

// Also takes Core Foundation references, where null converts to false and so counts as failure.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The baseline: one raw ECIES message each way with the OpenSSL calls alone.
struct Raw {
  // The key and the fetched KDF are made once and reused, so their setup stays out of the time per
  // message.
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  ~Raw() {
    EVP_PKEY_free(key);
    EVP_KDF_free(kdf);
  }

  // Serves both directions: encrypt() passes the ephemeral private key and the stored public one,
  // decrypt() the stored private key and the ephemeral public one, and ECDH yields the same
  // secret. `e` must point to the 65-byte encoded ephemeral public key, which both sides feed to
  // the KDF.
  Bytes shared_key(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* e) {
    // A P-256 secret is one 32-byte coordinate; 16 bytes make an AES-128 key.
    unsigned char z[32], aes[16];
    size_t z_len = sizeof z;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, z, &z_len) == 1,
          "ecdh");
    EVP_PKEY_CTX_free(ctx);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // The parameters point at `digest`, `z` and `e` without copying them, so all three must stay
    // alive until the derivation is done.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z, z_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(e), 65),
        OSSL_PARAM_construct_end()};
    check(EVP_KDF_derive(k, aes, sizeof aes, params) == 1, "kdf");
    EVP_KDF_CTX_free(k);
    return Bytes(aes, aes + sizeof aes);
  }

  // `tag` is written when encrypting and read when decrypting, 16 bytes either way. The output is
  // as long as the input, since GCM does not pad.
  Bytes gcm(bool encrypt, const Bytes& aes, const unsigned char* in, int len, unsigned char* tag) {
    static const unsigned char iv[16] = {};
    Bytes out(static_cast<size_t>(len));
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The order matters: the cipher is chosen first, then the IV length is raised from GCM's
    // default of 12 to 16, and only then are key and IV set. When decrypting, the expected tag
    // goes in before the final step, which fails on a mismatch and so throws.
    check(EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              EVP_CipherInit_ex(c, nullptr, nullptr, aes.data(), iv, encrypt) == 1 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
              EVP_CipherUpdate(c, out.data(), &n, in, len) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n, &n) == 1 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1),
          "gcm");
    EVP_CIPHER_CTX_free(c);
    return out;
  }

  Bytes encrypt(const Bytes& plaintext) {
    EVP_PKEY* eph = EVP_EC_gen("prime256v1");
    // The message is the 65-byte public key, the ciphertext and the 16-byte tag, so 64 bytes of
    // plaintext become 145.
    Bytes out(65 + plaintext.size() + 16);
    size_t len = 0;
    // Must come before the key derivation, which reads these 65 bytes back as KDF input.
    EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), 65, &len);
    // gcm() writes the tag straight into its place at the end of `out`; only the body has to be
    // copied afterwards.
    Bytes body = gcm(true, shared_key(eph, key, out.data()), plaintext.data(),
                     static_cast<int>(plaintext.size()), out.data() + 65 + plaintext.size());
    std::copy(body.begin(), body.end(), out.begin() + 65);
    EVP_PKEY_free(eph);
    return out;
  }

  // Taken by value because gcm() wants a writable tag pointer, even though it only reads the tag
  // here.
  Bytes decrypt(Bytes ciphertext) {
    EVP_PKEY* eph = EVP_PKEY_new();
    // The new key has no curve yet; copying the parameters supplies it, so that the encoded point
    // can be decoded.
    check(EVP_PKEY_copy_parameters(eph, key) == 1 &&
              EVP_PKEY_set1_encoded_public_key(eph, ciphertext.data(), 65) == 1,
          "ephemeral key");
    // 81 is the 65-byte key plus the 16-byte tag, so a 145-byte message leaves 64. The input must
    // be at least 81 bytes long.
    int len = static_cast<int>(ciphertext.size()) - 81;
    Bytes out = gcm(false, shared_key(key, eph, ciphertext.data()), ciphertext.data() + 65, len,
                    ciphertext.data() + 65 + len);
    EVP_PKEY_free(eph);
    return out;
  }
};

// The result belongs to the current autorelease pool: callers must not release it, nor use it
// after that pool drains.
CFDataRef data_of(const Bytes& bytes) {
  return static_cast<CFDataRef>(
      CFAutorelease(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()))));
}

// Seconds per call of `a` and of `b`, over at least `rounds` calls each and half a second, the
// two taking turns in short blocks so that a change of the machine's load falls on both alike.
template <class A, class B>
std::pair<double, double> side_by_side(int rounds, A&& a, B&& b) {
  constexpr int kBlock = 5;
  double a_time = 0, b_time = 0;
  int done = 0;
  auto block = [](auto& f) {
    auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      // A pool per call frees what the call autoreleased before the next one starts, and the cost
      // of freeing is part of the measured time.
      wm::cf::AutoreleasePool pool;
      f();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Both conditions must be met: 20 rounds take at least four passes, and fast functions go on
  // until their times add up to half a second.
  while (done < rounds || a_time + b_time < 0.5) {
    a_time += block(a);
    b_time += block(b);
    done += kBlock;
  }
  return {a_time / done, b_time / done};
}

int bench() {
  // Keep freed megabyte buffers in the heap: otherwise each round's fresh pages, not the
  // cryptography, dominate the 1 MiB figures on a busy machine.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Holds objects autoreleased outside the timed blocks, which have pools of their own.
  wm::cf::AutoreleasePool pool;
  SecKeyRef made = generateKeyInKeychain("bench");
  SecKeyRef key = getKeychainKey("bench");
  check(made && key, "no key in the keychain");
  Raw raw;
  std::printf("ECIES (P-256, X9.63 SHA-256, AES-128-GCM), microseconds per message\n");
  std::printf("%8s  %12s %12s %7s  %12s %12s %7s\n", "size", "lib encrypt", "raw encrypt", "ratio",
              "lib decrypt", "raw decrypt", "ratio");
  for (size_t size : {size_t{64}, size_t{4096}, size_t{1} << 20}) {
    Bytes plaintext(size, 0x42);
    // A 1 MiB message takes far longer than a small one, so fewer rounds suffice.
    int rounds = size > 65536 ? 20 : 200;
    CFDataRef sealed = encryptData(data_of(plaintext), key);
    // One trial round trip before timing, so that a refusal by the library stops the run.
    check(sealed && decryptData(sealed, key), "the library does not decrypt here");
    Bytes raw_sealed = raw.encrypt(plaintext);
    check(raw.decrypt(raw_sealed) == plaintext, "raw round trip");
    // The library side builds a CFData from the plaintext in each round, so that copy counts
    // towards its encryption time; decryption reuses `sealed`.
    auto [lib_enc, raw_enc] = side_by_side(
        rounds, [&] { check(encryptData(data_of(plaintext), key), "enc"); },
        [&] { raw.encrypt(plaintext); });
    auto [lib_dec, raw_dec] = side_by_side(
        rounds, [&] { check(decryptData(sealed, key), "dec"); }, [&] { raw.decrypt(raw_sealed); });
    // Seconds become microseconds, and a ratio above 1 means the library is the slower side.
    std::printf("%8zu  %12.1f %12.1f %6.2fx  %12.1f %12.1f %6.2fx\n", size, lib_enc * 1e6,
                raw_enc * 1e6, lib_enc / raw_enc, lib_dec * 1e6, raw_dec * 1e6, lib_dec / raw_dec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The link names the file actually running. The first start finds another path, copies itself
    // and executes the copy; the copy finds the paths equal and goes on to the benchmark, so this
    // happens once.
    if (fs::read_symlink("/proc/self/exe") != kTrustedPath) {
      if (geteuid() != 0) throw std::runtime_error("needs root, inside tests/nsrun.sh");
      fs::create_directories(kTrustedPath.parent_path());
      // Overwriting replaces a copy left by an earlier run, so the current build is the one
      // measured.
      fs::copy_file("/proc/self/exe", kTrustedPath, fs::copy_options::overwrite_existing);
      // execv returns only on failure, which is why the throw follows without a test.
      execv(kTrustedPath.c_str(), argv);
      throw std::runtime_error("cannot run from the trusted path");
    }
    (void)argc;
    return bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key_coffer_bench: %s\n", e.what());
    return 1;
  }
}
