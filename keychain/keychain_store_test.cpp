/*
 * Exercises key generation, lookup, encryption and decryption end to end against a real store on
 * disk, checking returned values, the exact lines printed, the stored rows and the file modes.
 * Each test gets a fresh folder and a config pointing into it, and without root it is skipped.
 * Keys and data are autoreleased objects, so a pool has to be live on whichever thread makes them.
 * Several tests fork, and those children leave through _exit so that the parent's fixture stays
 * intact.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "keychain/keychain.h"

namespace wm::keychain {
namespace {

namespace fs = std::filesystem;

// The message appears twice, in quotes after the code and again under UserInfo; both are the text
// status_text gives for errSecParam, -50.
const std::string kParamError =
    "Error Domain=NSOSStatusErrorDomain Code=-50 \"One or more parameters passed to a function "
    "were not valid.\" UserInfo={NSDescription=One or more parameters passed to a function were "
    "not valid.}";
// Same shape for errSecAuthFailed, -25293, the status a decrypt reports when the running
// executable is not the key's trusted application.
const std::string kAuthError =
    "Error Domain=NSOSStatusErrorDomain Code=-25293 \"The user name or passphrase you entered is "
    "not correct.\" UserInfo={NSDescription=The user name or passphrase you entered is not "
    "correct.}";

// Resolves the link to the running test binary; a failed lookup gives an empty path.
std::string self_path() {
  char path[PATH_MAX];
  return realpath("/proc/self/exe", path) ? path : "";
}

// A file that cannot be opened reads as an empty string, so callers that search the content must
// first check that there is some.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The current autorelease pool owns the result: callers never release it, and must not use it
// after that pool drains.
CFDataRef data_of(const std::string& text) {
  return static_cast<CFDataRef>(CFAutorelease(CFDataCreate(
      nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()))));
}

// Copies by length, so zero bytes survive. The data must not be null, which is why tests assert on
// it first.
std::string text_of(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<std::size_t>(CFDataGetLength(data)));
}

// Only one capture can be active at a time, so calls must not nest. A failing expectation inside
// `f` prints into the captured text, and an ASSERT there leaves only the lambda, not the test.
template <class F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The keychain in a folder of its own, trusting this test executable, inside a pool.
class KeychainTest : public testing::Test {
 protected:
  // The skip comes before dir_ is set, which leaves TearDown nothing to remove.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "writing the keychain needs root";
    // Process id plus test name keeps parallel runs and tests apart; leftovers under the same name
    // are cleared before use.
    dir_ = fs::path(testing::TempDir()) /
           ("keychain-test-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The Keychains folder is not created here, so the first generate has to make it.
    config_ = {(dir_ / "Keychains/System.keychain").string(),
               (dir_ / "Keychains/SystemKey").string(), self_path(), WM_CODESIGN_ANCHOR};
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Labels and key classes of every stored item, oldest first.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // A read-only open does not create a missing store, so calling this before any generate fails
    // the expectation.
    EXPECT_EQ(sqlite3_open_v2(config_.keychain_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT label, key_class FROM keys ORDER BY sequence", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "/" +
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    // The statement has to be finalized first, since sqlite3_close refuses a connection that still
    // has one.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  // Drains only when the fixture is destroyed, so objects made in the test body stay valid
  // throughout it.
  cf::AutoreleasePool pool_;
  fs::path dir_;
  KeychainConfig config_;
};

TEST_F(KeychainTest, GeneratedKeyIsFoundByItsTagAndRoundTrips) {
  std::string out = printed([&] {
    SecKeyRef made = generate_key(config_, "shell");
    ASSERT_NE(made, nullptr);
    SecKeyRef found = get_key(config_, "shell");
    ASSERT_NE(found, nullptr);
    // Covers empty, one byte and 1 << 20 = 1,048,576 bytes. Encrypting with the generated handle
    // and decrypting with the looked-up one shows that both reach the same pair.
    for (std::string plaintext : {std::string(), std::string("s"), std::string(1 << 20, 'x')}) {
      CFDataRef ciphertext = encrypt_data(data_of(plaintext), made);
      ASSERT_NE(ciphertext, nullptr);
      CFDataRef decrypted = decrypt_data(ciphertext, found);
      ASSERT_NE(decrypted, nullptr);
      EXPECT_EQ(text_of(decrypted), plaintext);
    }
  });
  // Success is silent: any output at all would be a failure line.
  EXPECT_EQ(out, "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"shellpublic/public", "shellprivate/private"}));
}

TEST_F(KeychainTest, NullAndUnknownArgumentsPrintTheirLine) {
  SecKeyRef key = generate_key(config_, "k");
  ASSERT_NE(key, nullptr);
  CFDataRef data = data_of("x");
  CFDataRef ciphertext = encrypt_data(data, key);
  // A live CF object of the wrong type, so the key check has to look at the runtime type and not
  // just for null.
  SecKeyRef not_a_key =
      reinterpret_cast<SecKeyRef>(const_cast<void*>(static_cast<CFTypeRef>(data)));
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string line;
  };
  // Each call returns true when it was refused. The last case passes the one-byte "x" as
  // ciphertext, which gets past the null checks and fails on length.
  const Case cases[] = {
      {"generate null", [&] { return !generate_key(config_, nullptr); }, "Key tag is null."},
      {"get null", [&] { return !get_key(config_, nullptr); }, "Key tag is null."},
      {"get unknown", [&] { return !get_key(config_, "never-made"); },
       "Error retrieving key: The specified item could not be found in the keychain."},
      {"encrypt null data", [&] { return !encrypt_data(nullptr, key); },
       "Error encrypting data: " + kParamError},
      {"encrypt null key", [&] { return !encrypt_data(data, nullptr); },
       "Error encrypting data: " + kParamError},
      {"encrypt with data as key", [&] { return !encrypt_data(data, not_a_key); },
       "Error encrypting data: " + kParamError},
      {"decrypt null data", [&] { return !decrypt_data(nullptr, key); },
       "Error decrypting data: " + kParamError},
      {"decrypt null key", [&] { return !decrypt_data(ciphertext, nullptr); },
       "Error decrypting data: " + kParamError},
      {"decrypt short", [&] { return !decrypt_data(data, key); },
       "Error decrypting data: Error Domain=NSOSStatusErrorDomain Code=-50 \"ECIES: ciphertext "
       "of 1 bytes is shorter than an ephemeral key and a tag\" UserInfo={NSDescription=ECIES: "
       "ciphertext of 1 bytes is shorter than an ephemeral key and a tag}"},
  };
  for (const auto& c : cases) {
    bool failed = false;
    EXPECT_EQ(printed([&] { failed = c.call(); }), c.line + "\n") << c.name;
    EXPECT_TRUE(failed) << c.name;
  }
}

// Generating again under a tag adds a pair and replaces nothing; the public points tell which of
// the two a lookup returned.
TEST_F(KeychainTest, TwoGeneratesLeaveTwoPairsAndGetReturnsTheNewer) {
  SecKeyRef first = generate_key(config_, "a");
  SecKeyRef second = generate_key(config_, "a");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rows(), (std::vector<std::string>{"apublic/public", "aprivate/private",
                                              "apublic/public", "aprivate/private"}));
  SecKeyRef found = get_key(config_, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->item->stored.public_point, second->item->stored.public_point);
  EXPECT_NE(found->item->stored.public_point, first->item->stored.public_point);
  // A failed encryption would pass null on to decrypt, which also returns null, so the assertion
  // below covers both steps.
  CFDataRef decrypted = decrypt_data(encrypt_data(data_of("newest"), second), found);
  ASSERT_NE(decrypted, nullptr);
  EXPECT_EQ(text_of(decrypted), "newest");
}

// Both keys trust this executable, so the access check passes and the refusal comes from the ECIES
// tag, with -50 and not -25293.
TEST_F(KeychainTest, AnotherTagsKeyDoesNotDecrypt) {
  SecKeyRef a = generate_key(config_, "a");
  SecKeyRef b = generate_key(config_, "b");
  ASSERT_TRUE(a && b);
  CFDataRef ciphertext = encrypt_data(data_of("for a"), a);
  CFDataRef decrypted = nullptr;
  EXPECT_EQ(printed([&] { decrypted = decrypt_data(ciphertext, b); }),
            "Error decrypting data: Error Domain=NSOSStatusErrorDomain Code=-50 \"ECIES: "
            "authentication tag does not match\" UserInfo={NSDescription=ECIES: authentication "
            "tag does not match}\n");
  EXPECT_EQ(decrypted, nullptr);
}

TEST_F(KeychainTest, OnlyTheTrustedExecutableDecrypts) {
  // Another program stands at the trusted path: this one may encrypt but not decrypt.
  fs::path other = dir_ / "shelld";
  fs::copy_file("/bin/true", other);
  config_.trusted_application_path = other.string();
  SecKeyRef key = generate_key(config_, "t");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->item->stored.access_descriptor, "Daemon Key Access");
  // The copy has no signature file beside it, so it is identified by its digest.
  EXPECT_EQ(key->item->stored.application.kind, TrustedApplication::Kind::kSha256);
  CFDataRef ciphertext = encrypt_data(data_of("secret"), key);
  ASSERT_NE(ciphertext, nullptr);
  // The lookup itself succeeds; otherwise its own error line would be printed here as well.
  EXPECT_EQ(printed([&] { EXPECT_EQ(decrypt_data(ciphertext, get_key(config_, "t")), nullptr); }),
            "Error decrypting data: " + kAuthError + "\n");
}

// A process keeps the caller check's verdict and the open store between calls. The verdict is
// the one for the key's own trusted application, and a store made anew is read afresh, in a
// child process too.
TEST_F(KeychainTest, KeptVerdictAndOpenStoreFollowTheKeyAndTheFile) {
  // Any failure on the way, encryption included, comes back as "refused", so that word must not be
  // used as a plaintext.
  auto round_trip = [&](SecKeyRef key, const std::string& text) {
    CFDataRef decrypted = decrypt_data(encrypt_data(data_of(text), key), key);
    return decrypted ? text_of(decrypted) : "refused";
  };
  SecKeyRef mine = generate_key(config_, "mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(round_trip(get_key(config_, "mine"), "first"), "first");

  KeychainConfig other = config_;
  other.trusted_application_path = (dir_ / "shelld").string();
  fs::copy_file("/bin/true", other.trusted_application_path);
  // Goes into the same store under another trusted path, after this process has already been
  // accepted for "mine".
  ASSERT_NE(generate_key(other, "theirs"), nullptr);
  EXPECT_EQ(printed([&] { EXPECT_EQ(round_trip(get_key(other, "theirs"), "x"), "refused"); }),
            "Error decrypting data: " + kAuthError + "\n");
  // The refusal for "theirs" must not stick to a key that trusts this executable.
  EXPECT_EQ(round_trip(get_key(config_, "mine"), "again"), "again");

  // The store removed and made anew: the old key's item is gone, the new one is found.
  fs::remove(config_.keychain_path);
  // A removed file stays readable through a descriptor that is still open, so a connection kept
  // from before would go on serving the old rows.
  SecKeyRef renewed = generate_key(config_, "mine");
  ASSERT_NE(renewed, nullptr);
  SecKeyRef found = get_key(config_, "mine");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->item->stored.public_point, renewed->item->stored.public_point);
  EXPECT_NE(found->item->stored.public_point, mine->item->stored.public_point);
  EXPECT_EQ(round_trip(found, "renewed"), "renewed");
  // The exact line is left open; what counts is that the stale handle fails and says so.
  EXPECT_NE(printed([&] { EXPECT_EQ(round_trip(mine, "old"), "refused"); }), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"minepublic/public", "mineprivate/private"}));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cf::AutoreleasePool pool;
    // _exit skips destructors and test teardown, which would otherwise delete the folder the
    // parent is still using.
    _exit(round_trip(get_key(config_, "mine"), "child") == "child" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(round_trip(found, "parent"), "parent");
}

TEST_F(KeychainTest, StoreAndSystemKeyAreRootOnlyAndHoldNoPlainPrivateKey) {
  SecKeyRef key = generate_key(config_, "p");
  ASSERT_NE(key, nullptr);
  struct stat store {
  }, system_key{};
  ASSERT_EQ(stat(config_.keychain_path.c_str(), &store), 0);
  ASSERT_EQ(stat(config_.system_key_path.c_str(), &system_key), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(store.st_mode & 07777, 0600u);
  EXPECT_EQ(system_key.st_mode & 07777, 0400u);
  EXPECT_EQ(store.st_uid, 0u);
  EXPECT_EQ(store.st_gid, 0u);
  EXPECT_EQ(system_key.st_uid, 0u);
  EXPECT_EQ(system_key.st_size, 32);

  // A separate store object on the same two paths can unseal the item, so nothing held by the
  // generating call is needed.
  auto private_key =
      KeychainStore(config_.keychain_path, config_.system_key_path).unseal(key->item->stored);
  ASSERT_TRUE(private_key) << private_key.error().description;
  auto scalar = private_scalar(private_key->get());
  ASSERT_TRUE(scalar);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(private_key->get());
  unsigned char* der = nullptr;
  // With a null output pointer the encoder allocates the buffer, which is then freed with
  // OPENSSL_free.
  int der_len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_GT(der_len, 0);
  std::string pkcs8(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  std::string file = read_file(config_.keychain_path);
  // A search in an empty string would find nothing and let the next two checks pass for no reason.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find(std::string(scalar->begin(), scalar->end())), std::string::npos);
  EXPECT_EQ(file.find(pkcs8), std::string::npos);
  // The unsealed key is the pair's own.
  CFDataRef decrypted = decrypt_data(encrypt_data(data_of("mine"), key), key);
  ASSERT_NE(decrypted, nullptr);
  EXPECT_EQ(text_of(decrypted), "mine");
}

TEST_F(KeychainTest, OpeningFailuresPrintTheirStatus) {
  // A directory at the store's path is not a regular file, so opening is refused.
  fs::create_directories(config_.keychain_path);
  EXPECT_EQ(printed([&] { EXPECT_EQ(generate_key(config_, "x"), nullptr); }),
            "Failed to open system keychain: The specified keychain could not be found.\n");
  fs::remove(config_.keychain_path);
  config_.trusted_application_path = (dir_ / "missing").string();
  // The missing executable yields a code signing status that status_text has no message for, hence
  // "Unknown error".
  EXPECT_EQ(printed([&] { EXPECT_EQ(generate_key(config_, "x"), nullptr); }),
            "Failed to create trusted application: Unknown error\n");
  // The trusted application is made before anything is written, so its failure leaves no store
  // behind.
  EXPECT_FALSE(fs::exists(config_.keychain_path));
}

TEST_F(KeychainTest, ANonRootCallerCannotWriteOrReadTheKeychain) {
  ASSERT_NE(generate_key(config_, "root"), nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // Groups go first, because a process that has given up root can no longer change them. Setting
    // real, effective and saved ids leaves no way back, and exit code 3 tells a failed drop from a
    // failed check.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    cf::AutoreleasePool pool;
    bool refused = !generate_key(config_, "user") && !get_key(config_, "root");
    // _exit does not flush stdio, so lines still buffered for the pipe would be lost.
    std::fflush(stdout);
    _exit(refused ? 0 : 1);
  }
  // While the parent holds a write end, the read loop never sees end of file. Reading comes before
  // waitpid so the child cannot block on a full pipe.
  close(out[1]);
  std::string printed_lines;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) printed_lines.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The "root" item exists, but a caller who cannot read the store is told that it was not found.
  EXPECT_EQ(printed_lines,
            "Error generating key pair: Write permissions error.\n"
            "Error retrieving key: The specified item could not be found in the keychain.\n");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(KeychainTest, ConcurrentGeneratesWithOneTagMakeOnePairEach) {
  constexpr int kThreads = 4;
  // Sized up front so each thread writes only its own slot and no lock is needed.
  std::vector<Bytes> points(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Pools belong to a thread, so the fixture's pool does not serve this one.
      cf::AutoreleasePool pool;
      SecKeyRef key = generate_key(config_, "same");
      if (key) points[i] = key->item->stored.public_point;
    });
  }
  for (auto& t : threads) t.join();
  // Sorting puts equal points side by side for the duplicate check, and puts an empty point, left
  // by a failed generate, at the front.
  std::sort(points.begin(), points.end());
  EXPECT_TRUE(std::adjacent_find(points.begin(), points.end()) == points.end());
  EXPECT_FALSE(points.front().empty());
  // Four pairs of two items make 8 rows, so no writer lost or overwrote another's.
  EXPECT_EQ(rows().size(), 2u * kThreads);
  // The newest of them is the one found.
  SecKeyRef found = get_key(config_, "same");
  ASSERT_NE(found, nullptr);
  EXPECT_NE(std::find(points.begin(), points.end(), found->item->stored.public_point),
            points.end());
}

}  // namespace
}  // namespace wm::keychain
