#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace wm::nm {

// The user id that owns the client end of an accepted local TCP connection, as the kernel reports
// it for exactly that socket (its source is our peer, its destination is our own address).
Result<uint32_t> tcp_peer_uid(int connection_fd);

// The owner of the TCP socket whose local end is `source` and remote end `destination`.
Result<uint32_t> tcp_socket_uid(const sockaddr_storage& source,
                                const sockaddr_storage& destination);

// Admits the calls of allowed users only, learning each connection's owner from the kernel when
// it is accepted. Calls name a connection that was handed to gRPC by descriptor "fd:<n>"; the
// descriptor stays open while any call on it runs, so the latest accept under that number is
// the call's connection.
class PeerGate {
 public:
  using UidLookup = std::function<Result<uint32_t>(int fd)>;

  explicit PeerGate(std::vector<uint32_t> allowed_uids, UidLookup lookup = tcp_peer_uid);

  // For SocketServer's admit hook. Every connection is admitted, so that a refused caller gets a
  // status of its own rather than a dropped connection.
  bool admit(int fd);
  // Whether the call whose peer text is `peer` comes from an allowed user. Unknown peers are not.
  bool allows(std::string_view peer) const;

 private:
  std::vector<uint32_t> allowed_uids_;
  UidLookup lookup_;
  mutable std::mutex mutex_;
  std::unordered_map<int, bool> allowed_by_fd_;
};

}  // namespace wm::nm
