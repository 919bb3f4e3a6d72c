/*
 * Checks which connections are let in by the uid of their owner, first with scripted owners and
 * then with real sockets. In the gate tests a lambda stands for the kernel lookup: admit stores a
 * verdict under a descriptor number, and allows reads it back from the peer text. The remaining
 * tests ask the kernel, over a Unix socket pair and over loopback TCP with client sockets made
 * under a chosen uid.
 */
#include "network-manager/server/peer_credentials.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "common/unique_fd.h"
#include "network-manager/server/routes.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

TEST(PeerGateTest, AllowsOnlyKnownConnectionsOfAllowedUsers) {
  // The gate's lookup captures this map by reference, so changing an entry later changes the owner
  // that the next admit sees.
  std::map<int, Result<uint32_t>> owners = {
      {7, 0u}, {8, 1000u}, {9, Result<uint32_t>(fail("no such socket"))}};
  PeerGate gate({0, 65534}, [&](int fd) { return owners.at(fd); });
  EXPECT_TRUE(gate.admit(7));
  EXPECT_FALSE(gate.admit(8));
  EXPECT_FALSE(gate.admit(9));

  EXPECT_TRUE(gate.allows("fd:7"));
  EXPECT_FALSE(gate.allows("fd:8"));
  EXPECT_FALSE(gate.allows("fd:9"));
  EXPECT_FALSE(gate.allows("fd:10"));
  // Descriptor 7 is admitted at this point, so these texts fail on their form alone: bare digits
  // must follow "fd:" and run to the end.
  for (const char* peer :
       {"", "fd:", "fd:7x", "fd:+7", " fd:7", "ipv6:[::1]:7", "ipv6:%5B::1%5D:7"}) {
    EXPECT_FALSE(gate.allows(peer)) << peer;
  }

  // A later connection under the same descriptor number replaces the earlier one.
  owners.insert_or_assign(7, 1000u);
  EXPECT_FALSE(gate.admit(7));
  EXPECT_FALSE(gate.allows("fd:7"));
  owners.insert_or_assign(8, 65534u);
  EXPECT_TRUE(gate.admit(8));
  EXPECT_TRUE(gate.allows("fd:8"));
}

TEST(PeerGateTest, RefusalsAreLoggedAtEachPowerOfTen) {
  std::vector<std::string> lines;
  plugin::set_test_log_sink([&](const plugin::LogRecord& record) {
    if (record.target == "gate-test") lines.push_back(record.text);
  });
  PeerGate gate(
      {0},
      [](int fd) { return fd == 1 ? Result<uint32_t>(fail("gone")) : Result<uint32_t>(65534); },
      "gate-test");
  // The nth refusal is i = n - 1. For i = 0, 9, 99 and 999 the remainders by 7 are 0, 2, 1 and 5,
  // so only the 100th refusal falls on descriptor 1, whose lookup fails.
  for (int i = 0; i < 1000; ++i) gate.admit(i % 7 == 1 ? 1 : 2);
  // The sink refers to the local `lines`, so it must be removed before the test returns.
  plugin::set_test_log_sink({});
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Closed a connection of uid 65534, who may not use this service (1 refusal so far)",
                "Closed a connection of uid 65534, who may not use this service (10 refusals so "
                "far)",
                "Closed a connection of an unknown user (gone), who may not use this service (100 "
                "refusals so far)",
                "Closed a connection of uid 65534, who may not use this service (1000 refusals so "
                "far)"}));
}

TEST(UnixPeerUidTest, NamesTheConnectingProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]);
  UniqueFd b(pair[1]);
  EXPECT_EQ(unix_peer_uid(a.get()).value(), ::geteuid());
  EXPECT_FALSE(unix_peer_uid(-1));
}

// A client socket made while the thread's file-system uid is `uid`, connected to `port` on ::1.
UniqueFd connect_as(uid_t uid, uint16_t port) {
  ::setfsuid(uid);
  // The kernel takes a socket's owner from the file-system uid at creation, so the uid can go back
  // to 0 before the connect.
  UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return client;
}

TEST(TcpPeerUidTest, KernelNamesTheOwnerOfThePeerSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  auto listener = listen_tcp("[::1]:0");
  ASSERT_TRUE(listener) << listener.error().message();
  sockaddr_in6 bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const uint16_t port = ntohs(bound.sin6_port);

  for (uid_t uid : {0u, 65534u}) {
    SCOPED_TRACE(uid);
    UniqueFd client = connect_as(uid, port);
    UniqueFd accepted(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto owner = tcp_peer_uid(accepted.get());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, uid);
  }

  // A connection whose client end is gone has no owner to report.
  UniqueFd client;
  UniqueFd accepted;
  client = connect_as(65534, port);
  accepted = UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // Closed, the client end lingers without an owner; the kernel reports such sockets as uid 0.
  client.reset();
  EXPECT_FALSE(tcp_peer_uid(accepted.get()));

  // A listening socket has no peer and -1 is no descriptor, so both must give an error.
  EXPECT_FALSE(tcp_peer_uid(listener->get()));
  EXPECT_FALSE(tcp_peer_uid(-1));
}

}  // namespace
}  // namespace wm::nm
