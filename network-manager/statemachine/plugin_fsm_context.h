#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "network-manager/route/route.h"

namespace wm::nm {

// The current plugin token behind a mutex of its own. Readers take a copy and let go at once;
// the token is a credential and is never logged.
class PluginTokenSlot {
 public:
  PluginTokenSlot() = default;
  explicit PluginTokenSlot(std::string token) : token_(std::move(token)) {}

  std::optional<std::string> copy() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

using PluginTokenHandle = std::shared_ptr<PluginTokenSlot>;

struct IpAddressHash {
  size_t operator()(const IpAddress& address) const noexcept;
};

// The data the actions share, owned by the machine and touched only under its lock. The service
// handles the actions work through (route table, storage, broker channel, auth client) are owned
// by the PluginActions implementation.
struct PluginFsmContext {
  // Outcome of the latest route operation, read by the Routes handlers after their dispatch.
  // Nothing clears it.
  std::optional<Result<>> route_result;
  // A refresh replaces the whole handle, so earlier copies of the handle keep the old token.
  PluginTokenHandle plugin_token = std::make_shared<PluginTokenSlot>();
  // Of the broker task started last; cancelled on deactivation but left in place.
  std::optional<std::stop_source> tmb_cancellation_token;
  // Tracked endpoint address -> the kernel route that now carries it.
  std::unordered_map<IpAddress, Route, IpAddressHash> tracked_endpoints;
};

}  // namespace wm::nm
