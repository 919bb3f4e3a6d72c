#pragma once

#include <sys/types.h>

#include "common/result.h"

namespace wm {

// The process at the other end of a connected Unix socket, as the kernel recorded it when the
// connection was made.
struct SocketPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Fails with the operating-system error, e.g. for a descriptor that is no Unix socket.
Result<SocketPeer> socket_peer(int fd);

}  // namespace wm
