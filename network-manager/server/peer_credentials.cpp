#include "network-manager/server/peer_credentials.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace wm::nm {
namespace {

constexpr std::string_view kFdPeerPrefix = "fd:";

}  // namespace

PeerGate::PeerGate(std::vector<uint32_t> allowed_uids, UidLookup lookup)
    : allowed_uids_(std::move(allowed_uids)), lookup_(std::move(lookup)) {}

bool PeerGate::admit(int fd) {
  const auto uid = lookup_(fd);
  const bool allowed =
      uid && std::find(allowed_uids_.begin(), allowed_uids_.end(), *uid) != allowed_uids_.end();
  std::lock_guard lock(mutex_);
  allowed_by_fd_[fd] = allowed;
  return true;
}

bool PeerGate::allows(std::string_view peer) const {
  if (!peer.starts_with(kFdPeerPrefix)) return false;
  peer.remove_prefix(kFdPeerPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc() || end != peer.data() + peer.size() || peer.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto it = allowed_by_fd_.find(fd);
  return it != allowed_by_fd_.end() && it->second;
}

}  // namespace wm::nm
