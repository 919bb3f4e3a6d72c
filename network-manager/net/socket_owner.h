#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "common/result.h"

namespace wm::nm {

// The user id that owns the client end of an accepted local TCP connection, as the kernel reports
// it for exactly that socket (its source is our peer, its destination is our own address).
Result<uint32_t> tcp_peer_uid(int connection_fd);

// The owner of the TCP socket whose local end is `source` and remote end `destination`, while a
// process holds it.
Result<uint32_t> tcp_socket_uid(const sockaddr_storage& source,
                                const sockaddr_storage& destination);

// The user id that owns the server end of a connection we made: the socket the server accepted
// it on. Until the server accepts, that end belongs to no process, so the lookup is repeated for
// at most `wait`; a server that does not accept in that time has no owner to report.
Result<uint32_t> tcp_server_uid(int connected_fd, std::chrono::milliseconds wait);

// The user id of the process at the other end of a Unix stream socket.
Result<uint32_t> unix_peer_uid(int connection_fd);

}  // namespace wm::nm
