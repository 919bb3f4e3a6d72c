#pragma once

#include <stop_token>

#include "network-manager/route/route_table.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

// The route listener task: hands every change of `table`'s change stream to the state machine
// as one RouteChangeEvent, in order, each under the machine's lock. Ends quietly when the stream
// ends or `stop` is requested. `table` must outlive the call.
void run_route_listener(SharedFsmHandle fsm, RouteTable& table, std::stop_token stop = {});

}  // namespace wm::nm
