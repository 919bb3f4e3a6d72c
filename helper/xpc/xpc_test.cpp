/*
 * Tests the frame codec on its own, then a listener and its clients over real Unix sockets in a
 * temporary directory. The codec tests build a valid frame and damage it byte by byte, so they
 * depend on the exact frame layout. ListenerTest runs the service on a thread of the test process,
 * which makes the peer the test's own pid; the last test forks instead, because it needs a service
 * under another user. The fixture stops the listener before joining its thread and removing the
 * directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "helper/xpc/connection.h"

namespace wm::xpc {
namespace {

TEST(DictionaryTest, TypesRoundTripAndMissingKeysReadEmpty) {
  Dictionary d;
  d.set_int64("i", -5);
  d.set_uint64("u", UINT64_MAX);
  d.set_bool("b", true);
  // Six bytes: a, NUL, b, a space and the two UTF-8 bytes of é. The explicit length keeps what
  // follows the NUL, which shows that strings travel by length and not up to a terminator.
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
  // The key exists but holds the other integer type. Even between int64 and uint64 nothing is
  // converted: the getter reads zero.
  EXPECT_EQ(d.get_int64("u"), 0);
  EXPECT_EQ(d.get_uint64("i"), 0u);
  EXPECT_FALSE(d.get_bool("s"));
  EXPECT_EQ(d.get_string("i"), "");
  // get_cstring tells a mistyped key from an empty string, which get_string cannot do.
  EXPECT_EQ(d.get_cstring("i"), std::nullopt);
  EXPECT_EQ(d.get_cstring("s"), std::string("a\0b é", 6));
}

TEST(DictionaryTest, MalformedFramesAreRefused) {
  Dictionary d;
  d.set_bool("b", true);
  // Layout used by the edits below: the kind at offset 0, the 16-byte nonce at 1, the entry count
  // at 17 and the first entry at 21. A boolean entry with a one-letter key takes 5 bytes: type,
  // two-byte key length, key, value.
  std::string good = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), d});
  std::string bad_bool = good;
  // The value is the frame's last byte, and only 0 and 1 are booleans.
  bad_bool.back() = 2;
  std::string dup_keys = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), {}});
  dup_keys[17] = 2;  // two entries, the same key twice
  dup_keys += good.substr(21) + good.substr(21);
  Dictionary two;
  two.set_bool("a", true);
  two.set_bool("b", false);
  std::string unordered = encode_frame(Frame{FrameKind::kMessage, std::string(16, 'n'), two});
  // Swaps the two 5-byte entries, at 21 to 25 and 26 to 30, so b comes before a while each entry
  // stays well formed.
  std::swap_ranges(unordered.begin() + 21, unordered.begin() + 26, unordered.begin() + 26);
  std::string bad_type = good;
  bad_type[21] = 9;
  // Keeps the header with its count of one, then adds a string entry under key s whose
  // little-endian length is 0x7fffffff with no bytes behind it. The decoder must check the length
  // against what remains.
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
  // The undamaged frame must decode, or the refusals below would prove nothing about the damage.
  ASSERT_TRUE(decode_frame(good));
  for (const auto& c : cases) EXPECT_FALSE(decode_frame(c.bytes)) << c.name;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("xpc-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Set by chmod because the umask would trim the mode given at creation. The service forked
    // under uid 65534 must be able to create its socket here.
    chmod(dir_.c_str(), 0777);
  }
  void TearDown() override {
    // Tests that never call start() have no listener and no thread to end.
    if (thread_.joinable()) {
      listener_->stop();
      thread_.join();
    }
    std::filesystem::remove_all(dir_);
  }
  void start() {
    auto l = Listener::create_mach_service("svc", dir_);
    ASSERT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
    // The handler is set before the thread starts, so run() never sees a listener without one.
    // Returning nullopt means that no reply is sent.
    listener_->set_message_handler([](const Message& m) -> std::optional<Dictionary> {
      if (m.body.get_string("request") == "none") return std::nullopt;
      Dictionary reply;
      reply.set_int64("pid", m.peer.pid);
      reply.set_int64("sender", m.sender_pid);
      reply.set_string("echo", m.body.get_string("request"));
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
    // Frames already queued, such as the hello, are read and dropped until the end of the stream.
    // A receive error counts as not closed.
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  std::filesystem::path dir_;
  std::optional<Listener> listener_;
  std::thread thread_;
};

TEST_F(ListenerTest, RepliesWithTheKernelsPeerAndSkipsNoReply) {
  start();
  auto c = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_TRUE(c) << c.error().message();
  Dictionary m;
  m.set_string("request", "none");
  // With no reply coming, only the short timeout ends this call. The same connection then has to
  // serve the next request.
  EXPECT_FALSE(c->send_message_with_reply_sync(m, std::chrono::milliseconds(200)));
  m.set_string("request", "hi");
  auto reply = c->send_message_with_reply_sync(m);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->get_string("echo"), "hi");
  EXPECT_EQ(reply->get_int64("pid"), getpid());
  EXPECT_EQ(reply->get_int64("sender"), getpid());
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
  std::string frame = encode_frame(Frame{FrameKind::kMessage, std::string(16, '\0'), m});
  ASSERT_GT(send(early.get(), frame.data(), frame.size(), 0), 0);
  EXPECT_TRUE(closed(early.get()));

  UniqueFd malformed = raw_connect();
  ASSERT_GT(send(malformed.get(), "\x02garbage", 8, 0), 0);
  EXPECT_TRUE(closed(malformed.get()));

  // The listener must have outlived both dropped connections to answer a new client.
  auto c = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_TRUE(c);
  auto reply = c->send_message_with_reply_sync(m);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->get_string("echo"), "hi");
}

TEST_F(ListenerTest, PrivilegedClientRefusesANonRootService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused. The child
    // leaves through _exit so that it does not run the parent's test cleanup.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto l = Listener::create_mach_service("svc", dir_);
    if (!l) _exit(3);
    (void)l->run();
    _exit(0);
  }
  // Waits up to 2 seconds, 200 rounds of 10 ms, for the child to create its socket.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "svc"); ++i) usleep(10000);
  auto refused = Connection::connect_mach_service("svc", true, dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "service is not privileged");
  // Without the demand for a privileged service the same listener is accepted, so the refusal
  // above came from its user and not from a failed connection.
  EXPECT_TRUE(Connection::connect_mach_service("svc", false, dir_));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace wm::xpc
