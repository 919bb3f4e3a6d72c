/*
 * Checks peer lookup on a real socket pair and on descriptors that cannot have a peer.
 */
#include "common/socket_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"

namespace wm {
namespace {

TEST(SocketPeer, NamesTheProcessAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]);
  UniqueFd b(pair[1]);
  // This process made both ends of the pair, so the peer it finds must be itself.
  const auto peer = socket_peer(a.get());
  ASSERT_TRUE(peer.has_value()) << peer.error().full();
  EXPECT_EQ(peer->pid, ::getpid());
  // The kernel records effective ids, hence geteuid and getegid rather than the real ids.
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
}

TEST(SocketPeer, DescriptorsWithoutAPeerFailWithTheSystemsError) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  // The numbers are Linux's EBADF and ENOTSOCK: one descriptor is not open, the other is open but
  // a pipe.
  const struct {
    int fd;
    std::string error;
  } cases[] = {
      {-1, "Bad file descriptor (os error 9)"},
      {read_end.get(), "Socket operation on non-socket (os error 88)"},
  };
  for (const auto& c : cases) {
    const auto peer = socket_peer(c.fd);
    ASSERT_FALSE(peer.has_value()) << c.error;
    EXPECT_EQ(peer.error().message(), c.error);
  }
}

}  // namespace
}  // namespace wm
