#pragma once

#include <stop_token>

#include "network-manager/route/route_change_listener.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

// The route listener task: hands every change of `listener`'s change stream to the state machine
// as one RouteChangeEvent, in order, each under the machine's lock. Ends quietly when the stream
// ends or `stop` is requested. `listener` must outlive the call.
void run_route_listener(SharedFsmHandle fsm, RouteChangeListener& listener,
                        std::stop_token stop = {});

}  // namespace wm::nm
