#pragma once

#include <libmnl/libmnl.h>
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/result.h"

namespace wm::nm::rtnl {

// Big enough for one part of a route dump.
inline constexpr size_t kReceiveBufferSize = 32768;

struct SocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// A route netlink socket bound to a port of its own.
Result<Socket> open_socket();

// The same, also receiving the kernel's reports to `groups` (RTNLGRP_*). `receive_buffer` bytes,
// when not 0, replace the system's default buffer size.
Result<Socket> open_subscribed_socket(std::initializer_list<unsigned> groups, int receive_buffer);

// One datagram from the kernel; datagrams from any other sender are dropped unread. A datagram
// cut short fails with ENOSPC.
ssize_t receive_from_kernel(int fd, std::vector<char>& buf, int flags);

}  // namespace wm::nm::rtnl
