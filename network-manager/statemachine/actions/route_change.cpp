#include <unordered_map>
#include <vector>

#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// Stops tracking the endpoints that no listed route contains any more.
void drop_endpoints(PluginFsmContext& context, const std::vector<IpAddress>& dropped,
                    const std::string& target) {
  for (const IpAddress& endpoint : dropped) {
    WM_LOG(kInfo, target,
           "None of the remaining routes match " + endpoint.to_string() +
               ". Dropping endpoint from tracking");
    context.tracked_endpoints.erase(endpoint);
  }
}

// Moves the endpoints carried by the deleted route to the most specific remaining route, or
// drops them when none contains them. `remaining` holds, per endpoint that the deleted route
// carried, the routes that contain it. True when an endpoint moved.
bool follow_deletion(PluginFsmContext& context, const Route& deleted,
                     std::unordered_map<IpAddress, std::vector<Route>, IpAddressHash>& remaining,
                     const std::string& target) {
  bool moved = false;
  std::vector<IpAddress> dropped;
  for (auto& [endpoint, carrier] : context.tracked_endpoints) {
    if (carrier != deleted) continue;
    // The most specific first, as the table gives them.
    const std::vector<Route>& matching = remaining[endpoint];
    const std::string name = endpoint.to_string();
    WM_LOG(
        kDebug, target,
        "Remaining matching routes for " + name + " are " + actions::routes_text(matching) + ".");
    if (matching.empty()) {
      dropped.push_back(endpoint);
    } else {
      WM_LOG(kInfo, target,
             "Remaining most specific route for " + name + " is " + matching.front().text() + ".");
      carrier = matching.front();
    }
    moved = true;
  }
  drop_endpoints(context, dropped, target);
  return moved;
}

// Moves each endpoint to the reported route when that is at least as specific as its current
// one and contains it. True when an endpoint moved.
bool follow_addition(PluginFsmContext& context, const Route& reported, const std::string& target) {
  bool moved = false;
  for (auto& [endpoint, carrier] : context.tracked_endpoints) {
    // route_contains also refuses a prefix wider than the family, which the kernel never reports.
    if (carrier.prefix > reported.prefix || !actions::route_contains(reported, endpoint)) continue;
    WM_LOG(kInfo, target,
           "New route " + reported.text() + " is more specific than " + carrier.text() +
               " for endpoint " + endpoint.to_string());
    carrier = reported;
    moved = true;
  }
  return moved;
}

// After lost changes: every endpoint goes to the most specific listed route that contains it
// (the first listed among equals), or is dropped when none does. True when an endpoint moved.
bool rebuild_endpoints(PluginFsmContext& context, const std::vector<Route>& listed,
                       const std::string& target) {
  bool moved = false;
  std::vector<IpAddress> dropped;
  for (auto& [endpoint, carrier] : context.tracked_endpoints) {
    const Route* best = nullptr;
    for (const Route& route : listed) {
      if (actions::route_contains(route, endpoint) && (!best || route.prefix > best->prefix)) {
        best = &route;
      }
    }
    if (!best) {
      dropped.push_back(endpoint);
    } else if (*best != carrier) {
      WM_LOG(kInfo, target,
             "Most specific route for " + endpoint.to_string() + " is now " + best->text() + ".");
      carrier = *best;
      moved = true;
    }
  }
  drop_endpoints(context, dropped, target);
  return moved || !dropped.empty();
}

}  // namespace

Result<> NetworkManagerActions::process_route_change(ActionContext& ctx,
                                                     const RouteChange& change) {
  const std::string target = actions::target("process_route_change");
  PluginFsmContext& context = ctx.context();
  bool signal = false;
  if (change.kind == RouteChange::Kind::kLost) {
    auto listed = route_table_->list();
    if (!listed) return fail(std::move(listed.error()).context("Failed to list routes."));
    WM_LOG(kWarn, target, "Route changes were lost; rebuilding the tracked endpoints.");
    rebuild_endpoints(context, *listed, target);
    // A lost change may have been a default route's.
    signal = true;
  } else if (change.kind == RouteChange::Kind::kDelete) {
    // Only the endpoints the deleted route carried need the table, and only the routes that
    // contain them; all are read before anything changes.
    std::vector<IpAddress> carried;
    for (const auto& [endpoint, carrier] : context.tracked_endpoints) {
      if (carrier == change.route) carried.push_back(endpoint);
    }
    std::unordered_map<IpAddress, std::vector<Route>, IpAddressHash> remaining;
    if (!carried.empty()) {
      auto found = route_table_->routes_containing(carried);
      if (!found) return fail(std::move(found.error()).context("Failed to list routes."));
      for (size_t i = 0; i < carried.size(); ++i) {
        remaining.emplace(carried[i], std::move((*found)[i]));
      }
    }
    signal = follow_deletion(context, change.route, remaining, target);
  } else {
    const bool moved = follow_addition(context, change.route, target);
    signal = moved || actions::is_default_route(change.route);
  }
  if (signal) ctx.queue_event(RouteTableChanged{});
  context.route_result = Result<>();
  return {};
}

}  // namespace wm::nm
