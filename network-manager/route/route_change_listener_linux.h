#pragma once

#include <memory>

#include "common/result.h"
#include "network-manager/route/route_change_listener.h"

namespace wm::nm {

// The Linux listener, asking for `receive_buffer` bytes of socket buffer (0: the system's
// default). A small buffer lets tests make the kernel drop changes.
Result<std::unique_ptr<RouteChangeListener>> linux_route_change_listener(int receive_buffer);

}  // namespace wm::nm
