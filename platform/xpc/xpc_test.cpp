/*
 * Tests the frame codec on its own, then the listener and client over real Unix sockets. The codec
 * tests encode dictionaries, damage the bytes and decode them. The listener tests share a fixture
 * that runs the service on a thread in a temporary folder while the test body acts as the client,
 * through Connection or a bare socket. Two tests fork a child as the service instead, because they
 * change the limits or user ids of a whole process.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/temp_folder.h"
#include "platform/xpc/connection.h"

namespace wm::xpc {
namespace {

TEST(DictionaryTest, TypesRoundTripAndMissingKeysReadEmpty) {
  Dictionary d;
  d.set_int64("i", -5);
  d.set_uint64("u", UINT64_MAX);
  d.set_bool("b", true);
  // Six bytes in UTF-8: a, NUL, b, space and the two bytes of é. The explicit length keeps the
  // text from ending at the NUL.
  d.set_string("s", std::string("a\0b é", 6));
  d.set_string("", "");
  auto back = decode_frame(encode_frame(Frame{FrameKind::kMessage, "0123456789abcdef", d}));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->body, d);
  EXPECT_EQ(back->nonce, "0123456789abcdef");
  EXPECT_EQ(d.get_int64("i"), -5);
  EXPECT_EQ(d.get_uint64("u"), UINT64_MAX);
  // Missing and mistyped keys read as zero values.
  EXPECT_EQ(d.get_int64("missing"), 0);
  // "u" holds a uint64_t and nothing converts between the variant's types, so a signed read of it
  // gives 0.
  EXPECT_EQ(d.get_int64("u"), 0);
  EXPECT_EQ(d.get_uint64("i"), 0u);
  EXPECT_FALSE(d.get_bool("s"));
  EXPECT_EQ(d.get_string("i"), "");
  EXPECT_EQ(d.get_cstring("i"), std::nullopt);
  EXPECT_EQ(d.get_cstring("s"), std::string("a\0b é", 6));
}

TEST(DictionaryTest, MalformedFramesAreRefused) {
  // The offsets below follow the wire form: kind at 0, nonce at 1 to 16, a four-byte entry count
  // at 17 to 20, entries from 21. The entry for "b" takes five bytes: type, two-byte key length,
  // key and boolean.
  Dictionary d;
  d.set_bool("b", true);
  std::string good = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), d});
  std::string bad_bool = good;
  bad_bool.back() = 2;
  // An empty body gives 21 bytes with a count of 0. Raising the count and appending the good entry
  // twice leaves the repeated key as the only flaw.
  std::string dup_keys = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), {}});
  dup_keys[17] = 2;  // two entries, the same key twice
  dup_keys += good.substr(21) + good.substr(21);
  Dictionary two;
  two.set_bool("a", true);
  two.set_bool("b", false);
  std::string unordered = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), two});
  // Swaps the five-byte entries at 21 to 25 and 26 to 30, so that "b" comes before "a".
  std::swap_ranges(unordered.begin() + 21, unordered.begin() + 26, unordered.begin() + 26);
  std::string bad_type = good;
  bad_type[21] = 9;
  // Keeps the count of 1, then adds a string entry with key length 1, key "s" and a value length
  // of 0x7fffffff with no bytes behind it.
  std::string huge_len = good.substr(0, 21) + std::string("\x04\x01\x00s\xff\xff\xff\x7f", 8);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", std::string(1, '\x07') + good.substr(1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"bad boolean", bad_bool},
      {"duplicate key", dup_keys},
      {"keys out of order", unordered},
      {"unknown type", bad_type},
      {"string past the end", huge_len},
      {"over 64 KiB", std::string(kMaxFrame + 1, '\x02')},
  };
  ASSERT_TRUE(decode_frame(good));
  for (const auto& c : cases) EXPECT_FALSE(decode_frame(c.bytes)) << c.name;
}

class ListenerTest : public ::testing::Test {
 protected:
  // Lets a child that has given up root create its socket here.
  void SetUp() override { chmod(dir_.c_str(), 0777); }
  void TearDown() override {
    // Not joinable when a test never called start() or has joined the thread itself. Otherwise
    // stop() comes first, as join() waits for run() to return.
    if (thread_.joinable()) {
      listener_->stop();
      thread_.join();
    }
  }
  // Limits and handlers are set before the thread starts, so run() sees them complete. A second
  // call needs the earlier thread joined, since assigning over a joinable std::thread ends the
  // process.
  void start(const ListenerLimits& limits = {}) {
    auto l = Listener::create_mach_service("svc", dir_);
    ASSERT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
    listener_->set_limits(limits);
    // Each connection's context is the pid it connected with.
    listener_->set_connection_handler([](const PeerInfo& peer) -> std::shared_ptr<const void> {
      return std::make_shared<const pid_t>(peer.pid);
    });
    listener_->set_message_handler([](const Message& m) -> std::optional<Dictionary> {
      if (m.body.get_string("request") == "none") return std::nullopt;
      Dictionary reply;
      reply.set_int64("pid", m.peer.pid);
      reply.set_int64("sender", m.sender_pid);
      reply.set_string("echo", m.body.get_string("request"));
      reply.set_int64("context",
                      m.context ? *std::static_pointer_cast<const pid_t>(m.context) : -1);
      return reply;
    });
    thread_ = std::thread([this] { (void)listener_->run(); });
  }
  UniqueFd raw_connect() {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = (dir_ / "svc").string();
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // True when the service closed the connection.
  static bool closed(int fd) {
    char buf[kMaxFrame + 1];
    // Each recv takes one packet, so the loop discards the hello and whatever else was queued
    // before the end. An error, such as a reset, does not count as closed.
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  test_support::TempFolder temp_{"xpc-test"};
  std::filesystem::path dir_ = temp_.path();
  std::optional<Listener> listener_;
  std::thread thread_;
};

TEST_F(ListenerTest, RepliesWithTheKernelsPeerAndSkipsNoReply) {
  start();
  auto c = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_TRUE(c) << c.error().message();
  Dictionary m;
  m.set_string("request", "none");
  // The handler returns nullopt for "none", so no reply comes within the 200 ms. The next request
  // shows that the connection still works afterwards.
  EXPECT_FALSE(c->send_message_with_reply_sync(m, std::chrono::milliseconds(200)));
  m.set_string("request", "hi");
  auto reply = c->send_message_with_reply_sync(m);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->get_string("echo"), "hi");
  EXPECT_EQ(reply->get_int64("pid"), getpid());
  EXPECT_EQ(reply->get_int64("sender"), getpid());
  EXPECT_EQ(reply->get_int64("context"), getpid());
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ListenerTest, BadFramesDropTheConnectionOnly) {
  start();
  Dictionary m;
  m.set_string("request", "hi");
  // Sent before reading the hello: it cannot echo the nonce.
  UniqueFd early = raw_connect();
  // The frame is well formed and its nonce has the right length, so the drop comes from the nonce
  // check and not from the decoder.
  std::string frame = encode_frame(Frame{FrameKind::kMessage, std::string(16, '\0'), m});
  ASSERT_GT(send(early.get(), frame.data(), frame.size(), 0), 0);
  EXPECT_TRUE(closed(early.get()));

  UniqueFd malformed = raw_connect();
  ASSERT_GT(send(malformed.get(), "\x02garbage", 8, 0), 0);
  EXPECT_TRUE(closed(malformed.get()));

  auto c = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_TRUE(c);
  auto reply = c->send_message_with_reply_sync(m);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->get_string("echo"), "hi");
}

TEST_F(ListenerTest, ConnectionsAreBoundedPerUidAndInAll) {
  // One uid here, so the per-uid bound is the lower one; then the total.
  for (auto [per_uid, total] : {std::pair<size_t, size_t>{2, 64}, {64, 3}}) {
    SCOPED_TRACE(per_uid);
    // The long idle time keeps held connections from expiring meanwhile. The first round allows
    // min(2, 64) = 2 connections, the second min(64, 3) = 3.
    start({total, per_uid, std::chrono::milliseconds(60000), std::chrono::milliseconds(100)});
    size_t allowed = std::min(per_uid, total);
    std::vector<Result<Connection>> held;
    for (size_t i = 0; i < allowed; ++i) {
      held.push_back(Connection::connect_mach_service("svc", false, dir_));
      ASSERT_TRUE(held.back()) << i;
    }
    // Closed unanswered: no hello comes.
    EXPECT_FALSE(Connection::connect_mach_service("svc", false, dir_));
    held.pop_back();
    // Room again once one has gone (the service sees the close on its next turn).
    Result<Connection> again = fail("not tried");
    for (int i = 0; i < 100 && !again; ++i) {
      again = Connection::connect_mach_service("svc", false, dir_);
      if (!again) usleep(10000);
    }
    EXPECT_TRUE(again);
    // The next round's start() replaces both the listener and the thread, so this run must have
    // ended first.
    listener_->stop();
    thread_.join();
  }
}

TEST_F(ListenerTest, IdleConnectionsAreClosedAndBusyOnesKept) {
  start({64, 8, std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  UniqueFd idle = raw_connect();
  auto busy = Connection::connect_mach_service("svc", false, dir_);
  ASSERT_TRUE(busy);
  Dictionary m;
  m.set_string("request", "hi");
  // Gaps of 100 ms stay under the 300 ms idle time, but six add up to 600 ms, so a limit counted
  // from connecting instead of from last use would fail here.
  for (int i = 0; i < 6; ++i) {
    usleep(100000);
    ASSERT_TRUE(busy->send_message_with_reply_sync(m)) << i;
  }
  // Past its idle time by now: the hello, then the end.
  EXPECT_TRUE(closed(idle.get()));
}

TEST_F(ListenerTest, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  int log_pipe[2];
  ASSERT_EQ(pipe(log_pipe), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(log_pipe[1], 2);
    openlog("xpc_test", LOG_PERROR, LOG_USER);
    auto l = Listener::create_mach_service("svc", dir_);
    // _exit skips the destructors and exit handlers inherited from the parent, so the child does
    // not remove the shared temporary folder.
    if (!l) _exit(3);
    l->set_limits({64, 8, std::chrono::milliseconds(60000), std::chrono::milliseconds(200)});
    // No descriptor left for an accepted connection.
    int highest = dup(0);
    // dup gives the lowest free number, say 9, so 0 to 8 are all taken and a soft limit of 9
    // leaves none. The hard limit stays 64 higher so that the parent can raise the soft one later.
    rlimit low{static_cast<rlim_t>(highest), static_cast<rlim_t>(highest) + 64};
    close(highest);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(4);
    (void)l->run();
    _exit(0);
  }
  // The read loop below ends only once no write end is open, so the parent must give up its own.
  close(log_pipe[1]);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "svc"); ++i) usleep(10000);
  UniqueFd pending = raw_connect();
  // With pauses of 200 ms, one second gives about five failed attempts, within the bound of 10
  // checked below.
  sleep(1);
  // Room again: the pending connection is greeted after the pause.
  rlimit room{};
  EXPECT_EQ(prlimit(child, RLIMIT_NOFILE, nullptr, &room), 0);
  room.rlim_cur = room.rlim_max;
  EXPECT_EQ(prlimit(child, RLIMIT_NOFILE, &room, nullptr), 0);
  pollfd p{pending.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = read(log_pipe[0], buf, sizeof buf)) > 0;)
    log.append(buf, static_cast<size_t>(n));
  close(log_pipe[0]);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Cannot accept a connection", at)) != std::string::npos; ++at)
    ++lines;
  // One line per pause, where a loop without one logs without end.
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 10u) << log;
}

TEST_F(ListenerTest, PrivilegedClientRefusesANonRootService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto l = Listener::create_mach_service("svc", dir_);
    if (!l) _exit(3);
    (void)l->run();
    _exit(0);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "svc"); ++i) usleep(10000);
  auto refused = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "service is not privileged");
  // The same service accepts a client that does not ask for a privileged one, so the refusal above
  // came from that check.
  EXPECT_TRUE(Connection::connect_mach_service("svc", false, dir_));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace wm::xpc
