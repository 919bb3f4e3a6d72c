/*
 * Makes throwaway certificate chains with a shell script, signs small programs with them, and
 * checks which signatures, requirement strings and trust anchors are accepted. The suite creates
 * the identities once; the signing tests then take a program from the fixture, sign it, change one
 * thing and ask a CodeSigningUtils that trusts the root of "good". The parser test works on
 * strings alone. The anchor test places copies of that root under different modes, owners and
 * paths, and ends by showing that a refused anchor also refuses a good signature.
 */
#include "platform/codesign/code_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wm::codesign {
namespace {

namespace fs = std::filesystem;

// The requirements the helper checks its callers and the VPN bundle against.
#define WM_MAKER_REQUIREMENT_CLAUSES                                    \
  " and anchor apple generic and "                                      \
  "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "     \
  "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and " \
  "certificate leaf[subject.OU] = \"Q7RM2T4XZ9\""
// Adjacent literals are joined at compile time, so the three strings differ only in their
// identifier clause. The shared text starts with " and", so it has to follow another clause.
constexpr const char* XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING =
    "identifier \"com.zarn.ozta.helper-app\"" WM_MAKER_REQUIREMENT_CLAUSES;
constexpr const char* OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING =
    "identifier \"ozta-openvpn\"" WM_MAKER_REQUIREMENT_CLAUSES;
// The identifier has no quotes here, which gives the parser test a bare word to read.
constexpr const char* OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING =
    "identifier openssl" WM_MAKER_REQUIREMENT_CLAUSES;
#undef WM_MAKER_REQUIREMENT_CLAUSES

TEST(RequirementTest, ParsesTheSubset) {
  // Pins the joined text first, so a slip in the shared clauses shows up here and not as a
  // puzzling parser result.
  EXPECT_STREQ(
      XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING,
      "identifier \"com.zarn.ozta.helper-app\" and anchor apple generic and certificate "
      "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
      "\"Q7RM2T4XZ9\"");
  auto req = parse_requirement(XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->identifier, "com.zarn.ozta.helper-app");
  EXPECT_TRUE(req->anchor_generic);
  EXPECT_EQ(req->leaf_ou, "Q7RM2T4XZ9");
  // Extensions are keyed by the certificate's place in the chain: "certificate 1" gives key 1 and
  // "certificate leaf" gives key 0. The subject.OU clause goes to leaf_ou, so three certificate
  // clauses leave two entries.
  ASSERT_EQ(req->extensions.size(), 2u);
  EXPECT_EQ(req->extensions.find(1)->second, "1.2.840.113635.100.6.2.6");
  EXPECT_EQ(req->extensions.find(0)->second, "1.2.840.113635.100.6.1.13");
  auto unquoted = parse_requirement(OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING);
  ASSERT_TRUE(unquoted);
  EXPECT_EQ(unquoted->identifier, "openssl");
  // Each string breaks the grammar in its own way: no text, a clause without its value, a dangling
  // "and", an "or", an incomplete anchor, a field that is not a dotted number, a subject field
  // other than OU, an open quote, an open comment, and two words in a row.
  for (const char* bad :
       {"", "identifier", "identifier \"a\" and", "identifier \"a\" or anchor apple generic",
        "anchor apple", "certificate leaf[field.not.an.oid]",
        "certificate leaf[subject.CN] = \"x\"", "identifier \"unterminated",
        "anchor apple generic /* open", "identifier a b"}) {
    EXPECT_FALSE(parse_requirement(bad)) << bad;
  }
}

// Shares one folder of identities across the suite, because making them runs an external script.
// Tests only read the identities and write elsewhere below the same root.
class CodeSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Not the temporary folder: anchors are read only below folders no one else can write.
    root_ = fs::path(WM_TEST_DIR) / ("codesign-test-" + std::to_string(getpid()));
    // "good" has to come first: the identities made with same_root are handed its folder.
    make("good", "Q7RM2T4XZ9", 1, 1, false);
    // This one and the next two each differ from "good" in a single property, the team or one of
    // the two extensions, so a refusal points at one clause.
    make("other-ou", "AAAAAAAAAA", 1, 1, true);
    make("no-intermediate-ext", "Q7RM2T4XZ9", 0, 1, true);
    make("no-leaf-ext", "Q7RM2T4XZ9", 1, 0, true);
    // Made with the same arguments as "good" but under a root of its own, so only the chain can
    // tell the two apart.
    make("foreign", "Q7RM2T4XZ9", 1, 1, false);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  // same_root: under the trusted root of "good", so only the certificate clauses can fail.
  static void make(const std::string& name, const std::string& ou, int inter, int leaf,
                   bool same_root) {
    // Single quotes keep paths with spaces whole, but a single quote inside WM_TEST_DIR would end
    // the argument early. The last argument is left out unless same_root is set, so "other-ou"
    // ends in: AAAAAAAAAA 1 1 '<root>/good'.
    std::string cmd = std::string("bash ") + WM_MAKE_IDENTITY + " '" + (root_ / name).string() +
                      "' " + ou + " " + std::to_string(inter) + " " + std::to_string(leaf) +
                      (same_root ? " '" + (root_ / "good").string() + "'" : "");
    // A failed assertion returns from this function only, not from the set-up that called it.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Returns the paths of the key, the leaf and the intermediate. The root is not among them: tests
  // give it to CodeSigningUtils as the anchor instead.
  static SigningIdentity identity(const std::string& name) {
    fs::path d = root_ / name;
    return {
        (d / "leaf.key").string(), (d / "leaf.pem").string(), {(d / "intermediate.pem").string()}};
  }
  // A fresh executable with one resource beside it.
  std::string program() {
    fs::path dir = root_ / ("app" + std::to_string(counter_++));
    fs::create_directories(dir / "res");
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // anything signs or reads it.
    std::ofstream(dir / "tool") << "#!/bin/sh\necho hi\n";
    std::ofstream(dir / "res" / "data.txt") << "resource\n";
    return (dir / "tool").string();
  }

  static fs::path root_;
  // GoogleTest builds a new fixture object for each test, so the count restarts at 0 and a later
  // test gets "app0" again. The tool and its resource are rewritten, but other files in that
  // folder stay until something replaces them.
  int counter_ = 0;
};
fs::path CodeSigningTest::root_;

TEST_F(CodeSigningTest, SignatureTable) {
  // The second argument is the user allowed to own the anchor. The test's files belong to whoever
  // runs it, so that is the effective user and not root.
  CodeSigningUtils utils((root_ / "good" / "root.pem").string(), geteuid());
  // What happens to the program between signing and validation.
  enum class Change { kNone, kExecutable, kResource, kNoSignature };
  struct Case {
    std::string name, signer, identifier;
    const char* requirement;
    // Applied after signing, so the signature still describes the earlier bytes.
    Change change;
    bool want;
  } cases[] = {
      {"helper app", "good", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, true},
      {"vpn executable", "good", "ozta-openvpn", OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING,
       Change::kNone, true},
      {"openssl tool", "good", "openssl", OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING, Change::kNone,
       true},
      {"another identifier", "good", "com.zarn.other", XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING,
       Change::kNone, false},
      {"vpn identity as helper app", "good", "ozta-openvpn",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, false},
      {"another team", "other-ou", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, false},
      {"intermediate lacks extension", "no-intermediate-ext", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, false},
      {"leaf lacks extension", "no-leaf-ext", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, false},
      {"foreign chain", "foreign", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNone, false},
      {"tampered executable", "good", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kExecutable, false},
      {"tampered resource", "good", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kResource, false},
      {"no signature", "good", "com.zarn.ozta.helper-app",
       XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING, Change::kNoSignature, false},
      {"bad requirement string", "good", "com.zarn.ozta.helper-app",
       "identifier \"com.zarn.ozta.helper-app\" or", Change::kNone, false},
  };
  for (const auto& c : cases) {
    std::string exe = program();
    // The resource is named relative to the executable's folder. Signing has to succeed in the
    // refused cases too, or a false result would prove nothing about validation.
    auto signed_ok = sign(exe, c.identifier, {"res/data.txt"}, identity(c.signer));
    ASSERT_TRUE(signed_ok) << c.name << ": " << signed_ok.error().full();
    // Appending leaves the signed bytes in place and adds to them, so this also shows that a
    // longer file does not pass on its unchanged beginning.
    if (c.change == Change::kExecutable) std::ofstream(exe, std::ios::app) << "echo evil\n";
    // Opened without append, so "resource\n" is replaced by "x\n" while the executable itself
    // stays as signed.
    if (c.change == Change::kResource)
      std::ofstream(fs::path(exe).parent_path() / "res" / "data.txt") << "x\n";
    // The signature is a separate file beside the executable, so removing it leaves the program's
    // bytes untouched.
    if (c.change == Change::kNoSignature) fs::remove(exe + kSignatureSuffix);
    EXPECT_EQ(utils.validateBinarySecStaticCode(exe, c.requirement), c.want) << c.name;
  }
}

// The same bytes with the same signature pass under their real path and fail under a symbolic
// link.
TEST_F(CodeSigningTest, StaticCodeIsNotFollowedThroughALink) {
  CodeSigningUtils utils((root_ / "good" / "root.pem").string(), geteuid());
  std::string exe = program();
  ASSERT_TRUE(sign(exe, "ozta-openvpn", {}, identity("good")));
  std::string link = exe + "-link";
  fs::create_symlink(exe, link);
  // Gives the link a signature file under its own name, so the refusal below cannot come from a
  // signature that is not found.
  fs::copy_file(exe + kSignatureSuffix, link + kSignatureSuffix);
  EXPECT_TRUE(utils.validateBinarySecStaticCode(exe, OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING));
  EXPECT_FALSE(utils.validateBinarySecStaticCode(link, OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING));
  // A resource path may not leave the executable's folder.
  EXPECT_FALSE(sign(exe, "ozta-openvpn", {"../x"}, identity("good")));
}

// The requirement derived from a signature names the identifier and the team but nothing about the
// bytes, which is what lets a new build satisfy it.
TEST_F(CodeSigningTest, DesignatedRequirementHoldsForAnUpdateFromTheSameTeamOnly) {
  CodeSigningUtils utils((root_ / "good" / "root.pem").string(), geteuid());
  std::string exe = program();
  ASSERT_TRUE(sign(exe, "com.wendmere.shelld", {}, identity("good")));
  auto code = open_static_code(exe);
  ASSERT_TRUE(code);
  auto requirement = utils.designated_requirement(*code);
  ASSERT_TRUE(requirement) << requirement.error().full();
  EXPECT_EQ(*requirement,
            "identifier \"com.wendmere.shelld\" and anchor apple generic and certificate "
            "leaf[subject.OU] = \"Q7RM2T4XZ9\"");
  // Other bytes signed by the same team meet it; another team's signature does not.
  std::ofstream(exe, std::ios::app) << "echo update\n";
  // Signing again after the append replaces the signature, which would otherwise still cover the
  // old bytes.
  ASSERT_TRUE(sign(exe, "com.wendmere.shelld", {}, identity("good")));
  EXPECT_TRUE(utils.validateBinarySecStaticCode(exe, *requirement));
  // Same bytes, identifier and root as the accepted update. Only the leaf's team differs, so the
  // subject.OU clause decides.
  ASSERT_TRUE(sign(exe, "com.wendmere.shelld", {}, identity("other-ou")));
  EXPECT_FALSE(utils.validateBinarySecStaticCode(exe, *requirement));
  fs::remove(exe + kSignatureSuffix);
  // With the signature file gone there is no identifier or team to build from, so the result is an
  // error.
  EXPECT_FALSE(utils.designated_requirement(*open_static_code(exe)));
}

TEST_F(CodeSigningTest, AnchorIsReadOnlyWhenNoOneElseCanChangeIt) {
  const fs::path good = root_ / "good" / "root.pem";
  // Shows that the root is readable as an anchor before the refusals below, all of which use
  // copies of it or paths around it.
  auto read = read_trust_anchor(good.string(), geteuid());
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_NE(read->find("BEGIN CERTIFICATE"), std::string::npos);

  fs::path dir = root_ / "anchors";
  fs::create_directories(dir / "sub");
  // Copies the good root and then sets its exact mode. chmod is not subject to the umask, so group
  // and world write bits arrive as asked. The certificate stays valid, which leaves the mode or
  // the path as the only ground for refusal.
  auto place = [&](const fs::path& path, mode_t mode) {
    fs::copy_file(good, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), mode);
    return path.string();
  };
  const std::string plain = place(dir / "sub" / "plain.pem", 0644);
  fs::create_symlink(plain, dir / "link.pem");
  fs::create_symlink(dir / "sub", dir / "linked-sub");
  fs::create_directories(dir / "open");
  // A mode given at creation would be cut down by the umask, so the folder is opened up
  // afterwards.
  chmod((dir / "open").c_str(), 0777);
  // The expected reason is part of each case, so a refusal on other grounds fails the test. 0664
  // adds the group's write bit and 0646 that of others. In the open folder the file itself is
  // 0644, so the message has to name the folder. The "parent step" path leads to the
  // group-writable file, yet the path is what gets reported.
  struct Case {
    std::string name, path, why;
  } cases[] = {
      {"group-writable file", place(dir / "group.pem", 0664), "is writable by group or others"},
      {"world-writable file", place(dir / "world.pem", 0646), "is writable by group or others"},
      {"file in an open folder", place(dir / "open" / "a.pem", 0644),
       (dir / "open").string() + " is writable by group or others"},
      {"linked file", (dir / "link.pem").string(), "is a symbolic link"},
      {"file below a linked folder", (dir / "linked-sub" / "plain.pem").string(),
       "is a symbolic link"},
      {"folder", (dir / "sub").string(), "is not a regular file"},
      {"missing", (dir / "none.pem").string(), "No such file"},
      {"relative", "good/root.pem", "not an absolute path"},
      {"parent step", (dir / "sub" / ".." / "group.pem").string(), "parent folder"},
  };
  // The same file is reached below through "link.pem" and "linked-sub". Accepting it by its plain
  // path shows that those refusals come from the links.
  EXPECT_TRUE(read_trust_anchor(plain, geteuid()));
  for (const auto& c : cases) {
    auto refused = read_trust_anchor(c.path, geteuid());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message().find(c.why), std::string::npos)
        << c.name << ": " << refused.error().message();
    // rfind with position 0 matches only at the start, so the message has to begin with this text
    // and the path as it was given.
    EXPECT_EQ(refused.error().message().rfind("Refusing the trust anchor " + c.path, 0), 0u)
        << c.name;
  }
  // Someone else's anchor is refused, even where no one else can write to it.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(plain.c_str(), 65534, 65534), 0);
    // Called without an owner, which falls back to root.
    auto foreign = read_trust_anchor(plain);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("is not owned by root"), std::string::npos);
  }

  // A signature is refused, with the anchor's reason, when the anchor is refused.
  std::string exe = program();
  ASSERT_TRUE(sign(exe, "ozta-openvpn", {}, identity("good")));
  auto code = open_static_code(exe);
  ASSERT_TRUE(code);
  auto req = CodeSigningUtils::createSecCodeRequirementRefFromString(
      OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING);
  ASSERT_TRUE(req);
  // Accepted with the good anchor, so code and requirement are known to be in order before the
  // anchor is swapped.
  EXPECT_TRUE(CodeSigningUtils(good.string(), geteuid()).check(*code, *req));
  // The first case is the group-writable copy: the same certificate bytes under mode 0664, so only
  // the file's mode can change the outcome.
  auto checked = CodeSigningUtils(cases[0].path, geteuid()).check(*code, *req);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("is writable by group or others"), std::string::npos);
}

}  // namespace
}  // namespace wm::codesign
