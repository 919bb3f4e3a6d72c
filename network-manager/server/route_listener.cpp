/*
 * Feeds route changes from a stream into the state machine, one locked dispatch per change, until
 * the stream yields nothing more.
 */
#include "network-manager/server/route_listener.h"

#include <string>

#include "plugin-lib/logging.h"

namespace wm::nm {

void run_route_listener(SharedFsmHandle fsm, RouteChangeListener& listener, std::stop_token stop) {
  RouteChangeStream changes = listener.route_listen_stream();
  while (auto change = changes.next(stop)) {
    fsm->with_lock([&](PluginFsm& machine) {
      const DispatchResult dispatched = machine.dispatch_and_drain(RouteChangeEvent{*change});
      if (!dispatched) {
        // A refused change is logged and dropped, and the loop goes on to the next.
        plugin::log_error(Error(std::string(dispatch_error_text(dispatched.error()))),
                          "Failed to dispatch an event for the route change.");
      }
    });
  }
}

}  // namespace wm::nm
