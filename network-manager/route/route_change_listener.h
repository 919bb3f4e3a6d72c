#pragma once

#include <memory>

#include "common/result.h"
#include "network-manager/route/route_change_channel.h"

namespace wm::nm {

// Follows the kernel routing table's changes and hands them to any number of streams. Apart from
// RouteTable, so that only a program that reads the changes runs a listener.
class RouteChangeListener {
 public:
  virtual ~RouteChangeListener() = default;

  // The platform's listener, already running. Fails with the operating-system error when the
  // kernel handle cannot be opened.
  static Result<std::unique_ptr<RouteChangeListener>> start_default();

  // A new subscription to the kernel's route changes; it ends when this listener is destroyed.
  virtual RouteChangeStream route_listen_stream() const = 0;
};

}  // namespace wm::nm
