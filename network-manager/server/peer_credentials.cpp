/*
 * Decides by the owner's uid whether a connection may be served and remembers the answer by
 * descriptor number. admit looks the owner up and stores the answer; allows finds it again from a
 * peer text such as fd:7. A mutex guards the map they share.
 */
#include "network-manager/server/peer_credentials.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kFdPeerPrefix = "fd:";

}  // namespace

PeerGate::PeerGate(std::vector<uint32_t> allowed_uids, UidLookup lookup, std::string log_target)
    : allowed_uids_(std::move(allowed_uids)),
      lookup_(std::move(lookup)),
      log_target_(std::move(log_target)) {}

bool PeerGate::admit(int fd) {
  const auto uid = lookup_(fd);
  const bool allowed =
      uid && std::find(allowed_uids_.begin(), allowed_uids_.end(), *uid) != allowed_uids_.end();
  std::lock_guard lock(mutex_);
  // Overwrites any earlier answer, because the system reuses descriptor numbers and a new peer
  // must not inherit the verdict on the last one.
  allowed_by_fd_[fd] = allowed;
  if (!allowed) log_refusal(uid);
  return allowed;
}

// Called with mutex_ held, which also guards the refusal count.
void PeerGate::log_refusal(const Result<uint32_t>& owner) {
  // Anyone may connect as often as they like: the 1st, 10th, 100th... refusal is logged, so a
  // flood of connections cannot fill the disk with log lines.
  ++refused_;
  uint64_t power = 1;
  while (power < refused_) power *= 10;
  if (power != refused_) return;
  const std::string who =
      owner ? "uid " + std::to_string(*owner) : "an unknown user (" + owner.error().message() + ")";
  WM_LOG(kWarn, log_target_,
         "Closed a connection of " + who + ", who may not use this service (" +
             std::to_string(refused_) + (refused_ == 1 ? " refusal" : " refusals") + " so far)");
}

bool PeerGate::allows(std::string_view peer) const {
  if (!peer.starts_with(kFdPeerPrefix)) return false;
  peer.remove_prefix(kFdPeerPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  // The number must fill the rest of the text: both fd:7x and a bare fd: are refused.
  if (ec != std::errc() || end != peer.data() + peer.size() || peer.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto it = allowed_by_fd_.find(fd);
  // A descriptor that admit has not seen counts as refused.
  return it != allowed_by_fd_.end() && it->second;
}

}  // namespace wm::nm
