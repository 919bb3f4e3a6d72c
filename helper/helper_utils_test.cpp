/*
 * Checks the helper's small building blocks: requirement texts, lsof parsing, shell commands, log
 * file ownership and string handling. Parsers get fixed text in case tables, while other tests use
 * the real system: sockets, lsof, child processes, file owners and mounts. Those that need root,
 * lsof, a second loopback address or a mount namespace skip themselves where it is missing. Forked
 * children report to the parent through a pipe, and the parent reaps them before it judges what
 * they sent.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_folder.h"
#include "common/unique_fd.h"
#include "helper/constants.h"
#include "helper/file_utils.h"
#include "helper/pid_listener.h"
#include "helper/string_utils.h"
#include "helper/system_commands.h"

namespace wm::helper {
namespace {

// The code-signing tests check signatures against these texts.
TEST(ConstantsTest, RequirementsAreTheSignedForms) {
  // All three requirements share this tail and differ only in the identifier. The comparison is on
  // exact text, so a changed clause, blank or quote has to be changed here too; the openssl
  // identifier stands without quotes.
  const std::string clauses =
      " and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ "
      "and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
      "leaf[subject.OU] = \"Q7RM2T4XZ9\"";
  EXPECT_EQ(XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING,
            "identifier \"com.zarn.ozta.helper-app\"" + clauses);
  EXPECT_EQ(OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING, "identifier \"ozta-openvpn\"" + clauses);
  EXPECT_EQ(OPENSSL_BINARY_SIGNING_REQUIREMENTS_STRING, "identifier openssl" + clauses);
}

// The header row and established connections lack "(LISTEN)" and must yield nothing. The short row
// has only four columns between the user and "(LISTEN)" where the parser wants six, so it is
// dropped rather than read wrongly.
TEST(PidListenerTest, ParsesListeningRowsOnly) {
  const std::string header = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
  struct Case {
    std::string name, output;
    std::vector<ProcessEntry> want;
  } cases[] = {
      {"empty", "", {}},
      {"one listener",
       header + "ozta-open 4242 root 7u IPv4 0x1 0t0 TCP 127.0.0.1:8296 (LISTEN)\n",
       {{4242, "root"}}},
      {"established only",
       header +
           "python3 77 alice 3u IPv4 123 0t0 TCP 127.0.0.1:8296->127.0.0.1:5000 (ESTABLISHED)\n",
       {}},
      {"two listeners in order",
       header + "a 10 root 3u IPv4 1 0t0 TCP 127.0.0.1:8296 (LISTEN)\n" +
           "b 11 bob 3u IPv4 2 0t0 TCP 127.0.0.2:8296 (LISTEN)\n",
       {{10, "root"}, {11, "bob"}}},
      {"no trailing line feed", "x 5 root 3u IPv4 1 0t0 TCP *:1 (LISTEN)", {{5, "root"}}},
      {"too few columns", "x 5 root 3u IPv4 TCP *:1 (LISTEN)\n", {}},
  };
  for (const auto& c : cases) {
    auto got = PidListener::getPids(c.output);
    // Empty output must still give a list, just one without entries; none is kept for a failed
    // parse.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Port 0 lets the system pick a free port, and then the socket is only bound, not listening. A
// socket that cannot be set up comes back as an empty UniqueFd, which callers test as false.
UniqueFd listen_on(const char* address, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  if (port != 0 && listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Real lsof against listeners of this process: ours is "the VPN pid", so it counts 0.
TEST(PidListenerTest, RealLsofCountsListeners) {
  if (access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "no lsof";
  // The probe only finds a free port number; it is closed again so that the real listener can bind
  // the same one.
  UniqueFd probe = listen_on("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  int port = bound_port(probe.get());
  probe.reset();
  UniqueFd listener = listen_on("127.0.0.1", port);
  ASSERT_TRUE(listener);
  auto rows = PidListener::getPidsFromLsof(port);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].pid, getpid());
  EXPECT_EQ(PidListener::getNonOvpnPidsOnPortCount(getpid(), port), 0u);
  // With some other pid given as the VPN's, this process's own row counts as foreign: one row,
  // count 1.
  EXPECT_EQ(PidListener::getNonOvpnPidsOnPortCount(getpid() + 100000, port), 1u);

  // Another process listening on 127.0.0.2 at the same port counts once.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    listener.reset();  // the copy fork gave this child
    UniqueFd second = listen_on("127.0.0.2", port);
    char c = second ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Staying alive keeps the second listener open while the parent runs lsof; the parent ends
    // this wait with SIGKILL.
    pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to listen, so lsof cannot run too early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  if (c == 'y') {
    EXPECT_EQ(PidListener::getNonOvpnPidsOnPortCount(getpid(), port), 1u);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The skip leaves the test at once, so it comes after the kill and the wait; otherwise the child
  // would be left behind.
  if (c != 'y') GTEST_SKIP() << "127.0.0.2 not usable here";

  // Only established connections left on the port: it reads as free.
  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
  // Closing the listener leaves client and accepted connected. Both still use the port, so lsof
  // has rows to show, but none of them is listening.
  listener.reset();
  rows = PidListener::getPidsFromLsof(port);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A plain substring search would fail here: "1234" contains 123, and "12345" contains 1234. A last
// line without a line feed, as in "7", still counts.
TEST(SystemCommandsTest, PgrepMatchesWholeLines) {
  struct Case {
    std::string output;
    int32_t pid;
    bool want;
  } cases[] = {
      {"1234\n", 1234, true}, {"1234\n", 123, false},   {"99\n123\n", 123, true},
      {"", 1, false},         {"12345\n", 1234, false}, {"7", 7, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pgrep_lists_pid(c.output, c.pid), c.want) << c.output << " " << c.pid;
  }
}

TEST(SystemCommandsTest, RunCommandAndEscaping) {
  EXPECT_EQ(escape_blanks("/var/log/Wendmere Client/a b"), "/var/log/Wendmere\\ Client/a\\ b");
  // The output comes back whole: the inner line feed stays and none is added at the end.
  EXPECT_EQ(SystemCommands::runCommand("printf 'a\\nb'"), "a\nb");
  const test_support::TempFolder dir("helper utils");
  std::string file = (dir / "some log").string();
  std::ofstream(file) << std::string(1234, 'x');
  // The blank in "some log" puts the escaping to use. The size is returned as text with its line
  // feed, not as a number.
  EXPECT_EQ(SystemCommands::statSizeOfFile(escape_blanks(file)), "1234\n");
}

TEST(SystemCommandsTest, FixDnsGivesTheScriptStatus) {
  const test_support::TempFolder dir("fixdns");
  struct Case {
    std::string body;
    int32_t want;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}};
  for (const auto& c : cases) {
    std::string script = (dir / "fix-dns.sh").string();
    // The temporary stream closes at the end of this statement, so the script is completely
    // written, and no longer open for writing, before it is run.
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    chmod(script.c_str(), 0755);
    EXPECT_EQ(SystemCommands::fixDns(script), c.want) << c.body;
  }
  // 127 is the status shells give for a command that was not found.
  EXPECT_EQ(SystemCommands::fixDns((dir / "missing").string()), 127);
}

TEST(FileUtilsTest, ForeignLogIsRecreatedAsRootWith0644) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const test_support::TempFolder dir("fileutils");
  std::string log = (dir / "log.txt").string();
  std::ofstream(log) << "someone else's\n";
  // Giving a file to another uid takes root, hence the skip above.
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
  chmod(log.c_str(), 0600);
  EXPECT_FALSE(FileUtils::verifyFileOwner(log));
  EXPECT_TRUE(FileUtils::validateLogFile(log));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Size 0 shows that the file was replaced: a mere change of owner would have kept the old text.
  EXPECT_EQ(st.st_size, 0);
  // A root log with other permissions is only corrected.
  chmod(log.c_str(), 0600);
  EXPECT_TRUE(FileUtils::validateLogFile(log));
}

TEST(SystemCommandsTest, ConsoleUserIsTheConsoleOwnerWithoutLogind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto session = SystemCommands::runCommand(
      "/usr/bin/loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null");
  // The names expected below hold only where logind reports no active session on seat0.
  if (session && !session->empty()) GTEST_SKIP() << "logind has an active session here";
  auto console = std::filesystem::temp_directory_path() / ("console" + std::to_string(getpid()));
  std::ofstream(console.string()) << "";
  ASSERT_EQ(chown(console.c_str(), 65534, 65534), 0);
  // The name keeps its trailing line feed, so callers that want the bare name must strip it.
  EXPECT_EQ(SystemCommands::getCurrentUsername(console.string()), "nobody\n");
  ASSERT_EQ(chown(console.c_str(), 0, 0), 0);
  EXPECT_EQ(SystemCommands::getCurrentUsername(console.string()), "root\n");
  std::filesystem::remove(console);

  // The built-in /dev/console, with another owner's file bound over it in a private mount
  // namespace of a child.
  console = std::filesystem::temp_directory_path() / ("console-bind" + std::to_string(getpid()));
  std::ofstream(console.string()) << "";
  ASSERT_EQ(chown(console.c_str(), 65534, 65534), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    // "-" is sent when the namespace or a mount could not be set up and leads to a skip; "none"
    // means the lookup itself found no user and fails the test.
    std::string name = "-";
    // The mounts are made private first because a shared root would carry the bind back to the
    // parent's namespace, covering the real /dev/console.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) == 0) {
      name = SystemCommands::getCurrentUsername().value_or("none");
    }
    (void)!write(out[1], name.data(), name.size());
    // _exit keeps the child from running the test program's exit handlers and flushing its copied
    // output buffers.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies silently gives end of file instead of a
  // read that never returns.
  close(out[1]);
  char buf[64] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  waitpid(child, nullptr, 0);
  std::filesystem::remove(console);
  ASSERT_GT(n, 0);
  if (std::string(buf) == "-") GTEST_SKIP() << "no mount namespaces here";
  EXPECT_STREQ(buf, "nobody\n");
}

// A null pointer and an empty optional stand for each other in both directions, and multi-byte
// UTF-8 passes unchanged.
TEST(StringUtilsTest, RoundTrips) {
  EXPECT_EQ(StringUtils::from_cstring(nullptr), std::nullopt);
  EXPECT_EQ(StringUtils::from_cstring("é"), "é");
  EXPECT_EQ(StringUtils::to_cstring(std::nullopt), nullptr);
  std::optional<std::string> s = "abc";
  EXPECT_STREQ(StringUtils::to_cstring(s), "abc");
}

TEST(StringUtilsTest, RemovesLastComponents) {
  struct {
    std::string path, want;
  } paths[] = {
      {"/Applications/Zarn Client/Zarn Client.app/Contents/MacOS/OZTAHelperTool",
       "/Applications/Zarn Client/Zarn Client.app"},
      {"/Library/PrivilegedHelperTools/com.halvorzarn.ozta.helper", "/"},
      {"/a/b/c/", "/"},
  };
  // Dropping OZTAHelperTool, MacOS and Contents leaves the .app folder. A path of just three
  // components ends at "/", and a trailing slash is not a component, or "/a/b/c/" would leave
  // "/a".
  for (const auto& c : paths) EXPECT_EQ(remove_last_components(c.path, 3), c.want) << c.path;
}

TEST(StringUtilsTest, LogRenderingIsEscapedAndBounded) {
  struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain text", 256, "plain text"},
      {"line\nforged\r\t\\", 256, "line\\x0aforged\\x0d\\x09\\x5c"},
      {std::string("nul\0\xff\x7f", 6), 256, "nul\\x00\\xff\\x7f"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcde..."},
      // An escape is never cut in half.
      {"abcde\n", 8, "abcde..."},
  };
  // max limits the escaped result, dots included: nine letters with max 8 become five letters and
  // "...". "abcde" plus a line feed would take 5 + 4 = 9 characters, so the whole escape gives way
  // to the dots.
  for (const auto& c : cases) {
    std::string got = escaped_for_log(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_LE(got.size(), c.max);
  }
  std::string huge = escaped_for_log(std::string(65536, '\n'), 256);
  EXPECT_LE(huge.size(), 256u);
  EXPECT_EQ(huge.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace wm::helper
