/*
 * Tests ECIES against a second implementation, a fixed vector and itself. A Python script, reached
 * through run and vectors_command, makes ciphertexts for this code to open and opens the ones made
 * here, so an error shared by both directions of this code would still show. The other tests cover
 * sizes, damaged input and the stored key forms. Keys and ciphertexts pass to and from the script
 * as hex inside JSON.
 */
#include "keychain/ecies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace wm::keychain {
namespace {

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time, so "04ff" gives the bytes 4 and 255. An odd last digit is ignored,
  // and a pair that does not start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits. The tests compare these strings with the script's output directly, so
// the case has to agree.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Returns the standard output of a shell command. A failed exit is recorded as a test failure but
// does not stop the test, and the output read so far is still returned.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string vectors_command(const std::string& args) {
  return std::string(WM_PYTHON) + " " + WM_ECIES_VECTORS + " " + args;
}

TEST(EciesTest, DecryptsVectorsMadeByAnotherImplementation) {
  auto vectors = nlohmann::json::parse(run(vectors_command("make")));
  // A fixed count keeps an empty or shortened list from passing with few or no checks in the loop.
  ASSERT_EQ(vectors.size(), 16u);
  for (const auto& v : vectors) {
    std::string digest = v["digest"];
    auto key = private_key_from(from_hex(v["scalar"]), from_hex(v["point"]));
    ASSERT_TRUE(key) << key.error().message();
    // The digest comes from each vector, so the key derivation is tested with more than its
    // default.
    auto plaintext = ecies_decrypt(key->get(), from_hex(v["ciphertext"]), digest);
    ASSERT_TRUE(plaintext) << digest << ": " << plaintext.error().message();
    EXPECT_EQ(to_hex(*plaintext), v["plaintext"]) << digest;
  }
}

TEST(EciesTest, AnotherImplementationDecryptsOurs) {
  nlohmann::json vectors = nlohmann::json::array();
  std::vector<std::string> expected;
  for (std::string digest : {"SHA256", "SHA224", "SHA384"}) {
    // Covers an empty body, a single byte and a body of many AES blocks that ends in a partial
    // one: 3000 is 187 blocks of 16 and 8 bytes more.
    for (std::size_t size : {0, 1, 3000}) {
      auto key = generate_p256_key();
      ASSERT_TRUE(key);
      Bytes plaintext(size);
      // The pattern wraps at 256, so byte 37 is 259 - 256 = 3. Neighbouring bytes differ, which
      // would show a shifted or repeated block.
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
      auto ciphertext = ecies_encrypt(key->get(), plaintext, digest);
      ASSERT_TRUE(ciphertext) << ciphertext.error().message();
      EXPECT_EQ(ciphertext->size(), kPointSize + size + kTagSize);
      vectors.push_back({{"digest", digest},
                         {"scalar", to_hex(*private_scalar(key->get()))},
                         {"ciphertext", to_hex(*ciphertext)}});
      // Kept in the order of vectors, since the script's answers are compared as one list.
      expected.push_back(to_hex(plaintext));
    }
  }
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  std::string path = testing::TempDir() + "ecies-ours-" + std::to_string(getpid()) + ".json";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the script opens it.
  std::ofstream(path) << vectors.dump();
  auto opened = nlohmann::json::parse(run(vectors_command("open " + path)));
  unlink(path.c_str());
  EXPECT_EQ(opened.get<std::vector<std::string>>(), expected);
}

// Made on the platform with SecKeyCreateEncryptedData (cofactor X9.63 SHA-224 AES-GCM, zero IV;
// on P-256 the cofactor is 1, so it is this scheme with SHA-224). Source: the public table of
// external vectors in github.com/jedda/ECIES, ecies_test.go, case "P256-SHA224-0IV" (MIT
// licence); the key there is a SEC1 DER private key, given here as its scalar and point. The
// plaintext is the case's name.
TEST(EciesTest, DecryptsAVectorMadeOnThePlatform) {
  auto key = private_key_from(
      from_hex("9cb37dcca9b708d892075c1617c9973b4b3e671fcb3c8216cecda10b826c0021"),
      from_hex("04ed6b6dc261bcaa48b96d4daeb4c6ae80159b583f49c7f50fce09c6c6d8601ed7b2a8f1a87c18c1"
               "c0f6536f18fe96b2063721d175b3a44aeb03ef4e75586f279a"));
  ASSERT_TRUE(key) << key.error().message();
  Bytes ciphertext = from_hex(
      "04f20c85e40eaf3d25f7012370e1d0110d7a0fd1a8f129bc6c43372c080c10751ffde1f2deed285657e1da9a3d"
      "a1c3c2b8a1b66d0dbcc25b10d0de92349dceddab92fd07a852880b55c277f91d4e39e8b1109caa794927eb307c"
      "2dcaa867e636");
  auto plaintext = ecies_decrypt(key->get(), ciphertext, "SHA224");
  ASSERT_TRUE(plaintext) << plaintext.error().message();
  // The name has 15 characters, which accounts for the 96 bytes of ciphertext: 65 for E, 15 for C
  // and 16 for T.
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), "P256-SHA224-0IV");
  // The same bytes under the SHA-256 variant fail their tag.
  EXPECT_FALSE(ecies_decrypt(key->get(), ciphertext));
}

TEST(EciesTest, RoundTripsEmptyOneByteAndOneMebibyte) {
  auto key = generate_p256_key();
  ASSERT_TRUE(key);
  // The empty case leaves only E and the tag, 81 bytes, the shortest input that decryption
  // accepts.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    Bytes plaintext(size, 0x5a);
    auto ciphertext = ecies_encrypt(key->get(), plaintext);
    ASSERT_TRUE(ciphertext);
    ASSERT_EQ(ciphertext->size(), kMinCiphertextSize + size);
    // A fresh ephemeral key each time.
    EXPECT_NE(*ciphertext, *ecies_encrypt(key->get(), plaintext));
    auto decrypted = ecies_decrypt(key->get(), *ciphertext);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST(EciesTest, DamagedInputOrAnotherKeyFailsCleanly) {
  auto key = generate_p256_key();
  auto other = generate_p256_key();
  ASSERT_TRUE(key && other);
  auto good = ecies_encrypt(key->get(), text("attack at dawn"));
  ASSERT_TRUE(good);
  // Applies one change to a copy of the good ciphertext, so each case differs from a valid message
  // in a single place.
  auto with = [&](auto change) {
    Bytes c = *good;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Bytes ciphertext;
    EVP_PKEY* key;
    // A piece of the expected message. It shows which check refused the input: the length, the
    // point or the tag.
    const char* error;
  };
  // Changing one coordinate of E leaves a pair that no longer fits the curve equation, so it fails
  // before any key agreement. A changed C or T gets as far as the tag. With another key the point
  // is valid and the agreement succeeds, but it yields a different AES key, and again the tag
  // fails.
  Case cases[] = {
      {"flipped byte in E", with([](Bytes& c) { c[20] ^= 1; }), key->get(), "P-256"},
      {"flipped byte in C", with([](Bytes& c) { c[kPointSize + 3] ^= 1; }), key->get(), "tag"},
      {"flipped byte in T", with([](Bytes& c) { c.back() ^= 0x80; }), key->get(), "tag"},
      {"short input", Bytes(good->begin(), good->begin() + kMinCiphertextSize - 1), key->get(),
       "shorter"},
      {"compressed E", with([](Bytes& c) { c[0] = 0x02; }), key->get(), "P-256"},
      {"E off the curve", with([](Bytes& c) { c[kPointSize - 1] ^= 1; }), key->get(), "P-256"},
      {"another key", *good, other->get(), "tag"},
  };
  for (const auto& c : cases) {
    auto plaintext = ecies_decrypt(c.key, c.ciphertext);
    ASSERT_FALSE(plaintext) << c.name;
    EXPECT_NE(plaintext.error().message().find(c.error), std::string::npos)
        << c.name << ": " << plaintext.error().message();
  }
  // An empty input must be stopped by the length check, before E is read.
  EXPECT_FALSE(ecies_decrypt(key->get(), Bytes{}));
}

TEST(EciesTest, KeysRoundTripThroughTheirStoredForms) {
  auto key = generate_p256_key();
  ASSERT_TRUE(key);
  auto point = public_point(key->get());
  auto scalar = private_scalar(key->get());
  ASSERT_TRUE(point && scalar);
  auto rebuilt = private_key_from(*scalar, *point);
  auto public_only = public_key_from_point(*point);
  ASSERT_TRUE(rebuilt && public_only);
  // Encrypts with the key rebuilt from the point alone and decrypts with the one rebuilt from both
  // parts, so the original key object takes no part.
  auto ciphertext = ecies_encrypt(public_only->get(), text("x"));
  ASSERT_TRUE(ciphertext);
  EXPECT_TRUE(ecies_decrypt(rebuilt->get(), *ciphertext));
  // A key made from a point has no scalar to give.
  EXPECT_FALSE(private_scalar(public_only->get()));
  // Has the right length but lacks the leading 04.
  EXPECT_FALSE(public_key_from_point(Bytes(kPointSize, 0)));
}

}  // namespace
}  // namespace wm::keychain
