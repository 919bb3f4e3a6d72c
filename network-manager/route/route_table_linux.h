#pragma once

#include <memory>

#include "common/result.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {

// The Linux table whose change listener asks for `listen_receive_buffer` bytes of socket buffer
// (0: the system's default). A small buffer lets tests make the kernel drop changes.
Result<std::unique_ptr<RouteTable>> linux_route_table(int listen_receive_buffer);

}  // namespace wm::nm
