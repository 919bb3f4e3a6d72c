#include "common/text_form.h"
#include "common/utf8.h"
#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// Blank is as for interface names: nothing left after the Unicode White_Space trim.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A blank gateway means none; any other text, untrimmed, must be an address.
Result<Route> build_route(const AddRouteRequest& request) {
  auto destination = actions::parse_address(request.destination);
  if (!destination) return fail(std::move(destination.error()));
  Route route{*destination, request.netmask, std::nullopt, std::nullopt};
  if (!is_blank(request.gateway)) {
    auto gateway = actions::parse_address(request.gateway);
    if (!gateway) return fail(std::move(gateway.error()));
    route.gateway = *gateway;
  }
  return route;
}

}  // namespace

Result<> NetworkManagerActions::add_route(ActionContext& ctx, const AddRouteRequest& request) {
  return add_route_steps(ctx, request, true);
}

Result<> NetworkManagerActions::add_route_steps(ActionContext& ctx, const AddRouteRequest& request,
                                                bool set_result) {
  const std::string target = actions::target("add_route");
  PluginFsmContext& context = ctx.context();
  // Every early end leaves its own text in the slot, without causes.
  auto end = [&](Error error) -> Result<> {
    if (set_result) context.route_result = Result<>(fail(error.message()));
    return fail(std::move(error));
  };

  WM_LOG(kInfo, target, "Processing event for route addition: " + request.text());

  const std::vector<SystemInterface> interfaces = interfaces_();
  WM_LOG(kDebug, target, "Found interfaces:");
  for (const NetworkInterface& iface : get_all_interfaces_with_ips(interfaces)) {
    WM_LOG(kDebug, target, "interface: " + iface.text());
  }
  const auto found = find_interface(request.device, interfaces);
  if (!found) {
    WM_LOG(kWarn, target, "Didn't find the interface by name " + cut_text(request.device));
    return end(Error("No such network interface."));
  }
  WM_LOG(kDebug, target, "Found interface: Some(" + found->text() + ")");

  auto route = build_route(request);
  if (!route) return end(std::move(route.error()));
  // Otherwise the kernel picks the route's device from the gateway; Linux accepts neither a
  // route without a gateway nor a link-local next hop unless the device is named.
  if (!route->gateway || route->gateway->is_ipv6_link_local()) route->ifindex = found->index;

  // Tracked whatever the owner record and the kernel say next.
  context.tracked_endpoints.insert_or_assign(route->destination, *route);

  WM_LOG(kInfo, target, "Adding route " + route->text());

  auto owned = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.store_route_owner(token, request);
  });
  if (!owned) return end(std::move(owned.error()).context("Failed to record route owner."));

  Result<> outcome = with_context(route_table_->add(*route), "Failed to add route.");
  WM_LOG(kInfo, target, "Adding route result: " + actions::outcome_text(outcome));
  // A route the kernel did not take must not become the caller's to delete.
  if (!outcome) {
    auto undone = with_token(ctx, [&](const std::optional<std::string>& token) {
      return storage_.restore_route_owner(token, request, *owned);
    });
    if (!undone) {
      WM_LOG(
          kError, target,
          "Failed to restore the route owner record after a failed add: " + undone.error().full());
    }
  }
  if (set_result) {
    context.route_result = outcome ? Result<>() : Result<>(fail(outcome.error().message()));
  }
  return outcome;
}

}  // namespace wm::nm
