/*
 * Deletes a route in a fixed order: find the interface, parse the destination, erase the caller's
 * owner entry, then remove the route from the table. Each outcome also goes to route_result, which
 * keeps the message without its cause.
 */
#include "common/text_form.h"
#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {

Result<> NetworkManagerActions::delete_route(ActionContext& ctx,
                                             const DeleteRouteRequest& request) {
  const std::string target = actions::target("delete_route");
  PluginFsmContext& context = ctx.context();
  auto end = [&](Error error) -> Result<> {
    // Must come before the return, which moves error away.
    context.route_result = Result<>(fail(error.message()));
    return fail(std::move(error));
  };

  WM_LOG(kInfo, target, "Processing event for route deletion: " + request.text());

  // The interface only has to exist; its index is not put into the route.
  const auto found = find_interface(request.device, interfaces_());
  if (!found) {
    WM_LOG(kWarn, target, "Didn't find the interface by name " + cut_text(request.device));
    return end(Error("No such network interface."));
  }
  WM_LOG(kDebug, target, "Found interface: Some(" + found->text() + ")");

  auto destination = actions::parse_address(request.destination);
  if (!destination) return end(std::move(destination.error()));
  // The table matches on destination and prefix alone; the gateway is a fixed placeholder.
  const Route route{*destination, request.netmask, IpAddress::v4({127, 0, 0, 1}), std::nullopt};

  WM_LOG(kInfo, target, "Deleting route: " + route.text());

  // A caller that does not own the route stops here, before the kernel is touched. If the removal
  // below fails, the entry stays erased. The lambda may run twice, since with_token repeats it
  // after a token refresh.
  auto erased = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.remove_route_owner(token, request);
  });
  if (!erased) {
    return end(std::move(erased.error()).context("Failed to erase route owner."));
  }

  Result<> outcome = with_context(route_table_->remove(route), "Failed to delete route");
  WM_LOG(kInfo, target, "Deleting route result: " + actions::outcome_text(outcome));
  context.route_result = outcome ? Result<>() : Result<>(fail(outcome.error().message()));
  return outcome;
}

}  // namespace wm::nm
