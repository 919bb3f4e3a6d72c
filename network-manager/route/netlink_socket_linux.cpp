/*
 * Opens route netlink sockets through libmnl and reads single datagrams from them.
 * open_subscribed_socket builds on open_socket, and the Socket owner closes the handle on the
 * error returns too. Failures start as errno: the openers wrap it in an Error, while
 * receive_from_kernel leaves it set for its caller.
 */
#include "network-manager/route/netlink_socket_linux.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace wm::nm::rtnl {

Result<Socket> open_socket() {
  Socket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return fail(os_error(errno));
  // The error is built before nl closes the socket on return, so the close cannot change errno
  // first.
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(os_error(errno));
  return nl;
}

Result<Socket> open_subscribed_socket(std::initializer_list<unsigned> groups, int receive_buffer) {
  auto nl = open_socket();
  if (!nl) return fail(nl.error());
  for (unsigned group : groups) {
    if (mnl_socket_setsockopt(nl->get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
      return fail(os_error(errno));
    }
  }
  if (receive_buffer > 0 && ::setsockopt(mnl_socket_get_fd(nl->get()), SOL_SOCKET, SO_RCVBUF,
                                         &receive_buffer, sizeof receive_buffer) != 0) {
    return fail(os_error(errno));
  }
  return nl;
}

ssize_t receive_from_kernel(int fd, std::vector<char>& buf, int flags) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0) return n;
    // The kernel sends with port id 0; other processes can write to this port as well.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0) continue;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      errno = ENOSPC;
      return -1;
    }
    return n;
  }
}

}  // namespace wm::nm::rtnl
