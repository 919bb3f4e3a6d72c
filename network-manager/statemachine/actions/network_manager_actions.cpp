/*
 * Builds the actions object from its dependencies and holds the small methods that just forward to
 * them. The constructor moves each dependency into its member and refuses to finish when a
 * required one is empty.
 */
#include "network-manager/statemachine/actions/network_manager_actions.h"

#include <stdexcept>

#include "network-manager/statemachine/actions/action_support.h"

namespace wm::nm {
namespace {

// A null store selects the default RouteStorage, so storage is the one pointer dependency that may
// be left out.
RouteStorage make_storage(std::unique_ptr<client::KeyValueStore> store) {
  if (!store) return RouteStorage();
  return RouteStorage(std::move(store));
}

}  // namespace

NetworkManagerActions::NetworkManagerActions(NetworkManagerActionsDeps deps)
    : route_table_(std::move(deps.route_table)),
      storage_(make_storage(std::move(deps.storage))),
      auth_client_(std::move(deps.auth)),
      os_settings_(std::move(deps.os_settings)),
      launch_broker_(std::move(deps.launch_broker)),
      terminate_(std::move(deps.terminate)),
      interfaces_(std::move(deps.interfaces)),
      boot_id_(std::move(deps.boot_id)) {
  // Tests the members, because deps has been moved from by now.
  if (!route_table_ || !os_settings_ || !launch_broker_ || !terminate_ || !interfaces_ ||
      !boot_id_) {
    throw std::invalid_argument("NetworkManagerActions: a required dependency is missing");
  }
}

Result<> NetworkManagerActions::disable_ipv6_resolution(ActionContext&) {
  // The machine adds its own context text.
  return os_settings_->disable_ipv6_resolution();
}

// Lets the with_token template in the header copy the token without that header including
// action_support.h.
std::optional<std::string> NetworkManagerActions::actions_copy_token(ActionContext& ctx) {
  return actions::copy_token(ctx.context());
}

void NetworkManagerActions::terminate_process(int status) { terminate_(status); }

}  // namespace wm::nm
