/*
 * Reads a Unix socket's peer credentials from the kernel with SO_PEERCRED; a failed call becomes
 * an error built from errno.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/socket_peer.h"
#include "common/unique_fd.h"

namespace wm {

Result<SocketPeer> socket_peer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return fail(os_error(errno));
  }
  return SocketPeer{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace wm
