#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "network-manager/net/socket_owner.h"

namespace wm::nm {

// Admits the connections of allowed users only, learning each connection's owner from the kernel
// when it is accepted. Calls name a connection that was handed to gRPC by descriptor "fd:<n>";
// the descriptor stays open while any call on it runs, so the latest accept under that number is
// the call's connection.
class PeerGate {
 public:
  using UidLookup = std::function<Result<uint32_t>(int fd)>;

  // Refusals are logged under `log_target`.
  explicit PeerGate(std::vector<uint32_t> allowed_uids, UidLookup lookup = tcp_peer_uid,
                    std::string log_target = {});

  // For SocketServer's admit hook: false for a connection of another user, or of an owner the
  // kernel cannot name, which is then closed before it holds a descriptor of ours for long.
  bool admit(int fd);
  // Whether the call whose peer text is `peer` comes from an allowed user. Unknown peers are not.
  bool allows(std::string_view peer) const;

 private:
  void log_refusal(const Result<uint32_t>& owner);

  std::vector<uint32_t> allowed_uids_;
  UidLookup lookup_;
  std::string log_target_;
  mutable std::mutex mutex_;
  std::unordered_map<int, bool> allowed_by_fd_;
  uint64_t refused_ = 0;
};

}  // namespace wm::nm
