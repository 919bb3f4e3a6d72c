// The library through its exports, as the shell would use it, with the built-in paths: run in
// a private mount namespace whose /Library is a tmpfs (tests/nsrun.sh).
#include <KeyCoffer.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/corefoundation/cf_object.h"

namespace {

namespace fs = std::filesystem;

// The same path that builtin_config() gives new keys to trust. The two must stay equal, or a
// program installed here would not be the one a new key trusts and the decrypting tests would
// fail.
const fs::path kTrustedPath =
    "/Library/Application Support/Wendmere Client/Staging/WendmereClientShell/"
    "wendmereclient-shelld.app/Contents/MacOS/wendmereclient-shelld";
constexpr const char* kAuthFailed =
    "Error decrypting data: Error Domain=NSOSStatusErrorDomain Code=-25293 \"The user name or "
    "passphrase you entered is not correct.\"";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  int status;
  std::string out;
};

// Gives the shell command's output with standard error merged in. The status is the exit code, 0
// to 255, or -1 when the pipe could not be opened or the shell was ended by a signal.
Outcome run(const std::string& command) {
  Outcome r{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Needed for the trusted path, whose folders have spaces in their names. The path itself must hold
// no single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void install_at_trusted_path(const fs::path& program) {
  fs::create_directories(kTrustedPath.parent_path());
  // A signature left by an earlier test would not belong to the new program. Removing a file that
  // is not there is no error, so the program starts out unsigned either way.
  fs::remove(kTrustedPath.string() + ".sig");
  fs::copy_file(program, kTrustedPath, fs::copy_options::overwrite_existing);
  fs::permissions(kTrustedPath,
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// CFDataCreate copies the bytes, so the text may go away at once. The object lives until the
// innermost pool drains, so the caller needs one.
CFDataRef data_of(const std::string& text) {
  return static_cast<CFDataRef>(CFAutorelease(CFDataCreate(
      nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()))));
}

class KeyCofferTest : public testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs {};
    // These tests write to the built-in paths, so anything but a tmpfs on /Library skips them and
    // the machine's own keychain is left alone. A skip returns here, before dir_ is set.
    if (geteuid() != 0 || statfs("/Library", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
      GTEST_SKIP() << "needs root and a private /Library (tests/nsrun.sh)";
    }
    dir_ = fs::path(testing::TempDir()) / ("key-coffer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Runs after a skipped SetUp too; dir_ is then empty and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Makes a key whose trusted application is what stands at the trusted path now, and a
  // ciphertext for it in a file.
  fs::path key_and_ciphertext(const std::string& tag, const std::string& plaintext) {
    // The key records the application as it stands at this moment, so a test installs the program,
    // and signs it where that matters, before calling this.
    SecKeyRef key = generateKeyInKeychain(tag.c_str());
    EXPECT_NE(key, nullptr);
    CFDataRef ciphertext = encryptData(data_of(plaintext), key);
    EXPECT_NE(ciphertext, nullptr);
    fs::path file = dir_ / (tag + ".bin");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(CFDataGetBytePtr(ciphertext)),
               CFDataGetLength(ciphertext));
    return file;
  }

  // Runs `program` (a copy of this test) to decrypt the file with the tag's key.
  Outcome decrypt_in(const fs::path& program, const std::string& tag, const fs::path& input) {
    fs::path output = dir_ / "plaintext";
    // A plaintext left by an earlier run would otherwise pass for the result of this one.
    fs::remove(output);
    // The variables reach only the child. The filter makes it run the one test that reads them,
    // and a failure there becomes a non-zero exit status.
    Outcome r = run("WM_CHILD_TAG=" + tag + " WM_CHILD_INPUT=" + quoted(input) +
                    " WM_CHILD_OUTPUT=" + quoted(output) + " " + quoted(program) +
                    " --gtest_filter=KeyCofferChild.Decrypt");
    r.out += fs::exists(output) ? "\nplaintext=" + read_file(output) : "\nno plaintext";
    return r;
  }

  // Empty on success, else the tool's output, so a failing comparison with "" shows the reason.
  // Arguments go to the shell as they are; paths among them must come quoted.
  std::string sign(const std::vector<std::string>& identity) {
    std::string command = std::string(WM_CODESIGN_TOOL) + " --identifier com.wendmere.shelld";
    for (const auto& arg : identity) command += " " + arg;
    Outcome r = run(command + " " + quoted(kTrustedPath));
    return r.status == 0 ? "" : r.out;
  }

  wm::cf::AutoreleasePool pool_;
  fs::path dir_;
};

TEST(KeyCofferExports, AreExactlyTheFiveWithCLinkage) {
  Outcome r = run(std::string("nm -D --defined-only ") + WM_KEY_COFFER_LIBRARY);
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // nm prints address, type and name: "0000000000001130 T encryptData" gives "encryptData".
    names.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"decryptData", "encryptData", "generateKeyInKeychain",
                                          "getKeychainKey", "isSecureEnclaveAvailable"}));
  EXPECT_FALSE(isSecureEnclaveAvailable());
}

// The decrypting side of the tests below, run in a copy of this executable.
TEST(KeyCofferChild, Decrypt) {
  const char* tag = std::getenv("WM_CHILD_TAG");
  if (!tag) GTEST_SKIP() << "run by the tests below";
  wm::cf::AutoreleasePool pool;
  std::string ciphertext = read_file(std::getenv("WM_CHILD_INPUT"));
  // The running program is checked in decryptData, not in getKeychainKey, so a refused child still
  // finds the key. The null result then stops the test before the output file is made.
  CFDataRef plaintext = decryptData(data_of(ciphertext), getKeychainKey(tag));
  ASSERT_NE(plaintext, nullptr);
  std::ofstream(std::getenv("WM_CHILD_OUTPUT"), std::ios::binary)
      .write(reinterpret_cast<const char*>(CFDataGetBytePtr(plaintext)),
             CFDataGetLength(plaintext));
}

TEST_F(KeyCofferTest, ACopyAtTheTrustedPathDecryptsAndTheSameBinaryElsewhereIsRefused) {
  install_at_trusted_path("/proc/self/exe");
  fs::path input = key_and_ciphertext("shell", "the shell's secret");

  Outcome trusted = decrypt_in(kTrustedPath, "shell", input);
  EXPECT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_NE(trusted.out.find("plaintext=the shell's secret"), std::string::npos) << trusted.out;

  fs::path elsewhere = dir_ / "wendmereclient-shelld";
  fs::copy_file("/proc/self/exe", elsewhere);
  // The link is read here because a shell starts the child, and in that shell /proc/self/exe would
  // name the shell's own program. The second copy bears the trusted file name, which shows that
  // the name alone gives no access.
  for (const fs::path& program : {fs::read_symlink("/proc/self/exe"), elsewhere}) {
    Outcome refused = decrypt_in(program, "shell", input);
    EXPECT_NE(refused.status, 0) << program;
    EXPECT_NE(refused.out.find(kAuthFailed), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("no plaintext"), std::string::npos);
  }

  // Changed code at the trusted path no longer matches the digest taken at generation.
  std::ofstream(kTrustedPath, std::ios::app) << "changed";
  Outcome changed = decrypt_in(kTrustedPath, "shell", input);
  EXPECT_NE(changed.out.find(kAuthFailed), std::string::npos) << changed.out;
}

TEST_F(KeyCofferTest, ASignedTrustedApplicationKeepsAccessWhenResignedByTheSameTeam) {
  install_at_trusted_path("/proc/self/exe");
  ASSERT_EQ(sign({}), "");
  fs::path input = key_and_ciphertext("signed", "signed secret");
  Outcome first = decrypt_in(kTrustedPath, "signed", input);
  EXPECT_NE(first.out.find("plaintext=signed secret"), std::string::npos) << first.out;

  // An update: other bytes, signed again with the same identity.
  std::ofstream(kTrustedPath, std::ios::app) << "update";
  ASSERT_EQ(sign({}), "");
  Outcome updated = decrypt_in(kTrustedPath, "signed", input);
  EXPECT_NE(updated.out.find("plaintext=signed secret"), std::string::npos) << updated.out;

  // Signed under the same anchor by another team, or not signed at all: refused.
  fs::path other = dir_ / "other-team";
  ASSERT_EQ(run("bash " WM_MAKE_IDENTITY " " + quoted(other) + " AAAAAAAAAA 1 1 " +
                WM_CODESIGN_IDENTITY_DIR)
                .status,
            0);
  ASSERT_EQ(sign({"--key", quoted(other / "leaf.key"), "--cert", quoted(other / "leaf.pem"),
                  "--chain", quoted(other / "intermediate.pem")}),
            "");
  Outcome other_team = decrypt_in(kTrustedPath, "signed", input);
  EXPECT_NE(other_team.out.find(kAuthFailed), std::string::npos) << other_team.out;
  fs::remove(kTrustedPath.string() + ".sig");
  Outcome unsigned_code = decrypt_in(kTrustedPath, "signed", input);
  EXPECT_NE(unsigned_code.out.find(kAuthFailed), std::string::npos) << unsigned_code.out;
}

TEST_F(KeyCofferTest, ACCallerLinksAndRunsUnchanged) {
  install_at_trusted_path(WM_C_CALLER);
  Outcome trusted = run(quoted(kTrustedPath) + " c-caller");
  EXPECT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_EQ(trusted.out, "decrypted: from C\n");
  // From its own place it makes another pair, the newest, and may not decrypt with it.
  Outcome elsewhere = run(std::string(WM_C_CALLER) + " c-caller");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.out;
  // A refusal is an ordinary outcome for the C program, hence exit status 0 above; the library's
  // message has to come first in the output.
  EXPECT_EQ(elsewhere.out.substr(0, std::string(kAuthFailed).size()), kAuthFailed);
  EXPECT_NE(elsewhere.out.find("\nrefused\n"), std::string::npos) << elsewhere.out;
}

TEST_F(KeyCofferTest, MessagesOfTheExports) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(generateKeyInKeychain(nullptr), nullptr);
  EXPECT_EQ(getKeychainKey(nullptr), nullptr);
  // The status is the same whether the store is missing or merely lacks the label, so no key has
  // to be made beforehand.
  EXPECT_EQ(getKeychainKey("never-made"), nullptr);
  EXPECT_EQ(encryptData(nullptr, nullptr), nullptr);
  EXPECT_EQ(decryptData(nullptr, nullptr), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string param =
      "Error Domain=NSOSStatusErrorDomain Code=-50 \"One or more parameters passed to a function "
      "were not valid.\" UserInfo={NSDescription=One or more parameters passed to a function "
      "were not valid.}\n";
  EXPECT_EQ(out,
            "Key tag is null.\nKey tag is null.\n"
            "Error retrieving key: The specified item could not be found in the keychain.\n"
            "Error encrypting data: " +
                param + "Error decrypting data: " + param);
}

TEST_F(KeyCofferTest, StoreFilesAreRootOnly) {
  install_at_trusted_path("/proc/self/exe");
  ASSERT_NE(generateKeyInKeychain("files"), nullptr);
  struct stat store {
  }, key{};
  ASSERT_EQ(stat("/Library/Keychains/System.keychain", &store), 0);
  ASSERT_EQ(stat("/Library/Keychains/SystemKey", &key), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so equality
  // rules those out too.
  EXPECT_EQ(store.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_mode & 07777, 0400u);
  EXPECT_EQ(store.st_uid, 0u);
  EXPECT_EQ(key.st_uid, 0u);
}

}  // namespace
