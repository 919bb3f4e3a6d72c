#pragma once

#include <memory>

#include "common/result.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {

// The Linux table, whose view of the main table asks for `view_receive_buffer` bytes of socket
// buffer for the kernel's change reports (0: the system's default). A small buffer lets tests
// make the kernel drop reports.
Result<std::unique_ptr<RouteTable>> linux_route_table(int view_receive_buffer);

}  // namespace wm::nm
