/*
 * Runs the vetting against real files in a temporary folder, varying their owner, mode and kind to
 * see which are refused and with what reason. The fixture's vet() splits a text into lines and
 * vets it for the user nobody, so files made by user_file() pass the owner check, while those made
 * by write() belong to root by default. Giving files away with chown needs privilege, so the
 * fixture's tests are meant to run as root. The later tests take smaller parts on their own: the
 * expiry, the validation file, the shell's files and the words of a line.
 */
#include "helper/daemon/config_vetting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/testing/temp_folder.h"

namespace wm::helper {
namespace {

namespace fs = std::filesystem;

// Must be the uid that the name nobody resolves to, as vet() passes the name while the files are
// given away by number.
constexpr uid_t kNobody = 65534;

class VettingTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600,
                    uid_t owner = 0) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    // Set after the temporary stream has closed the file: the umask can take bits off a new file's
    // mode, and rewriting an existing file would keep its old one.
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }

  // The console user owns the files a configuration names.
  Result<std::string> vet(const std::string& text) {
    // The line break after the name has to be tolerated, or the configurations with named files
    // would be refused; the direct calls with plain nobody cover the other form.
    return vet_config(split_lines(text), "nobody\n");
  }
  std::string user_file(const std::string& name, const std::string& text) {
    return write(name, text, 0600, kNobody);
  }

  // Declared before dir_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  test_support::TempFolder temp_{"vetting-test"};
  std::string dir_ = temp_.path().string();
};

TEST_F(VettingTest, DirectivesCommentsAndLimits) {
  const std::string ca = user_file("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  const std::string kNoMatch = "No match for allowlisted flag detected in one of the config lines.";
  const std::string kPullFilter = "pull-filter is not of a form that keeps echo out";
  const std::string kStartDiffers =
      "Inline block start read differently by the VPN process: rejected";
  const std::string kEndDiffers = "Inline block end read differently by the VPN process: rejected";
  // Expected where text deep in a line could be taken for a line of its own. 131066 blanks and
  // AAAAA put the ca end tag at offset 131071; 262136 blanks and the 7 bytes of nobind with its
  // blank put log at offset 262143. Without their leading blanks both lines are a few bytes long,
  // so the limit of 131072 is not what refuses them.
  const std::string kTooLong = "OVPN line exceeded what the VPN process reads at once";
  // The directive limit counts a line without its outer blanks: a hash and 131071 letters make
  // exactly 131072 bytes and pass, and they still pass with two blanks before and a tab after,
  // 131075 bytes in all. One more letter is refused.
  struct Case {
    std::string name, config;
    // Empty when the configuration is accepted.
    std::string refused;
  } cases[] = {
      {"empty configuration", "", ""},
      {"client profile", "client\ndev tun\nproto udp\nremote vpn.example 1194\nnobind\nverb 3", ""},
      {"double dash and quotes", "--remote a 1\n'remote' b\n\"remote\" c\n  \tpersist-tun", ""},
      {"remote-cert-eku is no remote", "remote-cert-eku x", kNoMatch},
      {"up", "up /bin/sh", kNoMatch},
      {"script-security", "script-security 2", kNoMatch},
      {"log", "log /tmp/x", kNoMatch},
      {"pull-filter of a quoted route", "pull-filter ignore \"route\"", ""},
      {"pull-filter ending in echo", "pull-filter ignore echo", kPullFilter},
      {"pull-filter with echo after a quote", "pull-filter accept \"echo x\"", kPullFilter},
      {"pull-filter with echo between blanks", "pull-filter accept x echo y", kPullFilter},
      {"comment of 131072", "#" + std::string(131071, 'x'), ""},
      {"comment of 131073", "#" + std::string(131072, 'x'),
       "OVPN directive exceeded the limit 131072"},
      {"blanks around a long comment", "  #" + std::string(131071, 'x') + "\t", ""},
      {"carriage return after a directive", "client\r\nnobind\r", ""},
      // The VPN process reads the path without the carriage return: so is it checked and inlined.
      {"carriage return after a path", "ca " + ca + "\r", ""},
      {"CA in capitals is a path directive", "CA " + ca, ""},
      {"missing named file", "cert " + dir_ + "/none.pem", "Path in config file is invalid."},
      {"bare auth-user-pass", "auth-user-pass", ""},
      {"ca block content is not vetted", "<ca>\nMIIB\nlog /tmp/x\n</ca>\nclient", ""},
      {"quoted block tags", "'<ca>'\nMIIB\n'</ca>'", kEndDiffers},
      {"block of another tag", "<tls-auth>\nx\n</tls-auth>", kStartDiffers},
      {"block of an allowed directive's name", "<dev>\n<ca>\n</dev>\nlog /tmp/x\n</ca>",
       kStartDiffers},
      // The VPN process reads these lines differently from the patterns.
      {"end tag with text after it", "<ca>\nMIIB\n</ca>x\nlog /tmp/c\nwritepid /tmp/p\n</ca>",
       kEndDiffers},
      {"end tag in capitals", "<ca>\nMIIB\n</CA>\nMIIB\n</ca>", kEndDiffers},
      {"start tag in capitals", "<CA>\nMIIB\n</CA>", kStartDiffers},
      {"end tag of another block", "<ca>\nMIIB\n</cert>\nstatus /tmp/s\n</ca>", kEndDiffers},
      {"block left open", "<ca>\nMIIB", "Inline block left open: rejected"},
      {"start tag in double quotes", "\"<ca>\"\nMIIB\n</ca>", kStartDiffers},
      {"start tag before a comment", "<ca> #x\nMIIB\n</ca>", ""},
      {"start tag before a word", "<ca> x\nMIIB\n</ca>", kStartDiffers},
      {"dashed start tag", "--<ca>\nMIIB\n</ca>", kStartDiffers},
      {"end tag after blanks", "<ca>\nMIIB\n  </ca>  \nclient", ""},
      {"block line read in two pieces",
       "<ca>\n" + std::string(131066, ' ') + "AAAAA</ca>x\nlog /tmp/c\n</ca>", kTooLong},
      {"directive line read in two pieces", std::string(262143 - 7, ' ') + "nobind log /tmp/c",
       kTooLong},
  };
  for (const auto& c : cases) {
    auto vetted = vet(c.config);
    EXPECT_EQ(vetted ? "" : vetted.error().message(), c.refused) << c.name;
    // The yes-or-no check has to agree with the full vetting in each case, so a rule changed in
    // one must hold in the other.
    EXPECT_EQ(ConfigUtils::invalidFlagsInConfig(split_lines(c.config), "nobody"),
              !c.refused.empty())
        << c.name;
  }
}

TEST_F(VettingTest, NamedFilesAreCheckedAndInlined) {
  const std::string ca = user_file("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  const std::string pass = user_file("auth.txt", "user\npassword");
  auto vetted = vet("client\n--ca \"" + ca + "\"\nauth-user-pass " + pass + "\n");
  ASSERT_TRUE(vetted);
  // The dashes and quotes around ca are gone, as the block is written from the directive's name.
  // The password file has no final line break, so one is added before the end tag. The empty line
  // at the end comes from the configuration's own last line break.
  EXPECT_EQ(*vetted,
            "client\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n</ca>\n"
            "<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n\n");

  fs::create_symlink(ca, dir_ + "/link.pem");
  // Mode 0644 lets anyone read it, so the owner alone is the ground for refusal.
  const std::string foreign = write("foreign.pem", "x\n", 0644, 0);
  const std::string smuggling = user_file("smuggle.pem", "MIIB\n</ca>\nlog /tmp/c\n");
  struct {
    std::string line;
    // What validPath says of the same line. It judges the path and not the content, so the
    // smuggling file passes there and is refused only when it is to be inlined.
    bool valid_path;
    std::string reason;
  } refused[] = {
      {"ca " + dir_ + "/link.pem", false, "Symbolic link paths are not allowed"},
      {"key " + foreign, false, "Logged in user does not match owner of file specified in config"},
      // Only regular files are opened at all.
      {"cert " + dir_, false, "Path in config file is invalid."},
      // Its own end tag would close the block early.
      {"ca " + smuggling, true, "File named by ca cannot be inlined"},
  };
  for (const auto& c : refused) {
    auto vetted = vet(c.line);
    ASSERT_FALSE(vetted) << c.line;
    EXPECT_EQ(vetted.error().message(), c.reason) << c.line;
    EXPECT_EQ(validPath(c.line, "nobody"), c.valid_path) << c.line;
  }
  // A path directive inside a block is still checked, but not inlined.
  EXPECT_FALSE(vet("<ca>\nkey " + foreign + "\n</ca>"));
}

TEST_F(VettingTest, PathsAreFoundAtEveryBlankTheVpnProcessSees) {
  const std::string secret = write("secret", "root only\n", 0600, 0);
  const std::string mine = user_file("mine", "user\npass\n");
  for (const char* directive : {"auth-user-pass", "ca", "cert", "key"}) {
    for (char byte : {' ', '\t', '\v', '\f', '\r', '\0'}) {
      // Built by count, since a C string would lose the NUL byte.
      const std::string blank(1, byte);
      const std::string name =
          std::string(directive) + " split by byte " + std::to_string(static_cast<int>(blank[0]));
      EXPECT_FALSE(vet(std::string(directive) + blank + secret)) << name;
      // The VPN process ends the line at a NUL; the patterns refuse such a line anyway.
      if (blank[0] == '\0') continue;
      // The same line with a file of the user's own must be accepted. Without this half, a blank
      // that merely made the directive unknown would pass for a working owner check.
      auto vetted = vet(std::string(directive) + blank + mine);
      ASSERT_TRUE(vetted) << name;
      EXPECT_EQ(*vetted, "<" + std::string(directive) + ">\nuser\npass\n</" + directive + ">\n")
          << name;
    }
  }
}

TEST_F(VettingTest, NobodyAtTheConsoleMeansNoNamedFiles) {
  // Nobody logged in resolves to root: root's files must not be read for the VPN process.
  const std::string secret = write("shadow", "root:x\n", 0600, 0);
  for (const char* line : {"auth-user-pass ", "ca ", "cert ", "key "}) {
    // The file's owner and the user are both root here, so comparing owners would let the file
    // through; a rule of its own has to refuse it.
    auto vetted = vet_config({line + secret}, "root\n");
    ASSERT_FALSE(vetted) << line;
    EXPECT_EQ(vetted.error().message(),
              "Nobody is logged in: files named in the config are refused")
        << line;
  }
  // Even then a configuration that names no file is accepted: auth-user-pass stands without a
  // path, and the certificate is given inline.
  EXPECT_TRUE(vet_config({"client", "auth-user-pass", "<ca>", "MIIB", "</ca>"}, "root\n"));
}

TEST(ExpiryTest, ExplicitGrammar) {
  // The longest valid start of the text counts: 999.5xyz gives 999.5, and 1e gives 1 because an
  // exponent without digits is dropped. A value too large for a double, such as 1e999, gives 0 and
  // not infinity, which would never expire.
  struct {
    std::string text;
    double want;
  } cases[] = {{"1000", 1000}, {"  +1e3", 1000}, {"999.5xyz", 999.5}, {"-5", -5},
               {"1e", 1},      {"", 0},          {"inf", 0},          {"nan", 0},
               {"0x1p40", 0},  {"1e999", 0},     {".5", 0.5},         {"abc", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_expiry(c.text), c.want) << c.text;
}

TEST_F(VettingTest, ValidationFile) {
  // The clock stands still at 1000, so an expiry of exactly 1000 is still valid and 999 is not.
  // The hexadecimal case would be 1048576 if it were read as such, far in the future, so accepting
  // it would show.
  VettingSettings settings{0, [] { return 1000.0; }};
  const std::string config = write("client.ovpn", "client\n");
  fs::create_directory(dir_ + "/other");
  // Closed to others, so that lying in another folder is what refuses the configuration there, not
  // the folder's mode.
  chmod((dir_ + "/other").c_str(), 0700);
  std::ofstream(dir_ + "/other/client.ovpn") << "client\n";
  fs::create_symlink(config, dir_ + "/link.ovpn");
  struct Case {
    std::string name, text;
    mode_t mode;
    uid_t owner;
    bool valid;
  } cases[] = {
      {"expiry now", config + "\n1000\n", 0600, 0, true},
      {"expiry later, more lines", config + "\n1000.5\nignored", 0600, 0, true},
      {"one second ago", config + "\n999\n", 0600, 0, false},
      {"inf", config + "\ninf\n", 0600, 0, false},
      {"hexadecimal", config + "\n0x100000\n", 0600, 0, false},
      {"no number", config + "\nsoon\n", 0600, 0, false},
      {"other folder", dir_ + "/other/client.ovpn\n2000\n", 0600, 0, false},
      {"configuration path is a link", dir_ + "/link.ovpn\n2000\n", 0600, 0, false},
      {"group-writable", config + "\n2000\n", 0620, 0, false},
      {"another owner", config + "\n2000\n", 0600, kNobody, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file; write() sets mode and owner anew, so nothing carries
    // over from the case before.
    const std::string path = write("validation.txt", c.text, c.mode, c.owner);
    EXPECT_EQ(getValidConfigFilePath(path, settings).has_value(), c.valid) << c.name;
  }
  // Valid again, so that first the link and then the folder's mode is the one thing wrong.
  const std::string path = write("validation.txt", config + "\n2000\n");
  fs::create_symlink(path, dir_ + "/validation-link.txt");
  EXPECT_FALSE(getValidConfigFilePath(dir_ + "/validation-link.txt", settings));
  chmod(dir_.c_str(), 0777);
  EXPECT_FALSE(getValidConfigFilePath(path, settings)) << "folder writable by others";
  // Closed again before the last check: the file must be readable under the rules for its missing
  // expiry line to be reached and throw.
  chmod(dir_.c_str(), 0700);
  write("validation.txt", config);
  EXPECT_THROW(getValidConfigFilePath(path, settings), std::out_of_range);
}

TEST_F(VettingTest, ShellFileLimits) {
  const std::string exact = write("exact", std::string(kConfigFileLimit, 'x'));
  const std::string over = write("over", std::string(kConfigFileLimit + 1, 'x'));
  EXPECT_TRUE(read_shell_file(exact, 0, kConfigFileLimit));
  EXPECT_EQ(read_shell_file(over, 0, kConfigFileLimit).error(), ShellFileError::kTooLarge);
  fs::create_symlink(exact, dir_ + "/link");
  // The target is far larger than the 10 bytes allowed, yet the link is what gets reported: it is
  // detected before the size matters.
  EXPECT_EQ(read_shell_file(dir_ + "/link", 0, 10).error(), ShellFileError::kSymbolicLink);
  EXPECT_EQ(read_shell_file(dir_ + "/none", 0, 10).error(), ShellFileError::kMissing);
  EXPECT_EQ(read_shell_file(dir_, 0, 10).error(), ShellFileError::kNotTrusted);
}

TEST_F(VettingTest, ShellFilesAreCheckedBeforeTheyAreOpened) {
  // What the kernel makes up looks root's own yet says nothing of who wrote it; a FIFO would
  // block the daemon and a terminal would become its controlling one.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // O_NOCTTY keeps the terminal from becoming the test's own controlling one; the other side can
  // be opened only after unlockpt.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(unlockpt(pty), 0);
  const std::string pts = ptsname(pty);
  for (const std::string& path : {std::string("/proc/self/cmdline"), std::string("/proc/1/environ"),
                                  dir_ + "/fifo", std::string("/dev/null"), pts}) {
    // Asking for the test's own uid keeps a mismatch of owners from hiding the check on the kind
    // of file. Nothing writes to the FIFO, so opening it for a blocking read would hang the test.
    auto got = read_shell_file(path, geteuid(), kPasswordFileLimit);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), ShellFileError::kNotTrusted) << path;
  }
  // Kept open until now because the terminal's path goes away with its master side.
  close(pty);
}

TEST(OvpnWordsTest, ReadsLinesAsTheVpnProcess) {
  using W = std::vector<std::string>;
  struct {
    std::string line;
    // Empty optional for a refused line, here an unknown escape or an open quote. A semicolon
    // starts a comment only at the start of a word, so x;y stays whole and ;z is dropped; a NUL
    // ends the line.
    std::optional<W> want;
  } cases[] = {
      {"remote a 1", W{"remote", "a", "1"}},
      {"  '<ca>'  ", W{"<ca>"}},
      {"\"a b\" c\\ d", W{"a b", "c d"}},
      {"<ca> #x", W{"<ca>"}},
      {"x;y ;z", W{"x;y"}},
      {"a\\q", std::nullopt},
      {"\"open", std::nullopt},
      {std::string("a\0b c", 5), W{"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ovpn_words(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace wm::helper
