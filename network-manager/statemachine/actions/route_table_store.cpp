#include <algorithm>
#include <vector>

#include "network-manager/statemachine/actions/action_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// The routes of `from`, in order and with duplicates kept, that equal no route of `other`.
std::vector<Route> missing_from(const std::vector<Route>& from, const std::vector<Route>& other) {
  std::vector<Route> out;
  for (const Route& route : from) {
    if (std::find(other.begin(), other.end(), route) == other.end()) out.push_back(route);
  }
  return out;
}

// A stored interface index may be stale, so a hop with a gateway lets the kernel choose the
// device again. One without a gateway, or through a link-local next hop, keeps it: the kernel
// accepts neither without a device.
template <class Hop>
void drop_stale_ifindex(Hop& hop) {
  if (hop.gateway && !hop.gateway->is_ipv6_link_local()) hop.ifindex.reset();
}

// The metric stays: it is what sets the route apart from another to the same destination.
Route route_to_add(const Route& stored) {
  Route route = stored;
  drop_stale_ifindex(route);
  for (NextHop& hop : route.nexthops) drop_stale_ifindex(hop);
  return route;
}

}  // namespace

Result<> NetworkManagerActions::store_route_table(ActionContext& ctx) {
  const std::string target = actions::target("store_route_table");
  WM_LOG(kInfo, target, "Starting store route table action.");
  table_stored_ = false;

  // A run of this boot that ended while active left its stored table unrestored; the kernel
  // table now holds that run's routes, so the stored one stays the table to come back to. After
  // a restart the kernel's table is built anew, and the stored one is stale.
  std::string boot = boot_id_();
  if (boot.empty()) boot = "unknown";
  auto pending = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.route_table_pending(token);
  });
  if (!pending) return fail(std::move(pending.error()).context("Failed to store route table"));
  if (*pending == boot) {
    WM_LOG(kWarn, target,
           "The route table stored by an earlier run was never restored; keeping it.");
    table_stored_ = true;
    WM_LOG(kInfo, target, "Successfully ran store route table action.");
    return {};
  }
  if (*pending != RouteStorage::kNotPending) {
    WM_LOG(kWarn, target,
           "The route table stored before the machine restarted was never restored; replacing "
           "it.");
  }

  auto routes = route_table_->list();
  if (!routes) return fail(std::move(routes.error()).context("Failed to list routes."));
  auto stored = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.store_route_table(*routes, token);
  });
  if (!stored) {
    return fail(std::move(stored.error()).context("Failed to store route table"));
  }
  table_stored_ = true;
  auto marked = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.set_route_table_pending(boot, token);
  });
  if (!marked) {
    return fail(std::move(marked.error()).context("Failed to store route table"));
  }
  WM_LOG(kInfo, target, "Successfully ran store route table action.");
  return {};
}

Result<> NetworkManagerActions::restore_route_table(ActionContext& ctx) {
  const std::string target = actions::target("restore_route_table");
  WM_LOG(kInfo, target, "Starting route table restoration action");
  // What storage holds then was written by another run and may be any older table.
  if (!table_stored_) {
    return fail("Skipped route table restoration: the route table was not stored on activation.");
  }

  auto current = route_table_->list();
  if (!current) return fail(std::move(current.error()).context("Failed to list routes."));
  auto stored = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.retrieve_route_table(token);
  });
  if (!stored) {
    return fail(std::move(stored.error()).context("Failed to retrieve original route table."));
  }

  // Both lists are fixed before anything changes.
  const std::vector<Route> to_add = missing_from(*stored, *current);
  WM_LOG(kDebug, target, "Routes to add: " + actions::routes_text(to_add));
  const std::vector<Route> to_remove = missing_from(*current, *stored);
  WM_LOG(kDebug, target, "Routes to remove: " + actions::routes_text(to_remove));

  // Sent in batches; each answer goes back to its route, in the order of the lists.
  const std::vector<Result<>> removals = route_table_->remove_each_exact(to_remove);
  // Exactly the routes the kernel gave up, for the records that may still name them.
  std::vector<Route> removed;
  for (size_t i = 0; i < to_remove.size(); ++i) {
    const Route& route = to_remove[i];
    if (removals[i]) {
      WM_LOG(kInfo, target, "Removed route: " + route.text());
      removed.push_back(route);
    } else {
      WM_LOG(kWarn, target,
             "Failed to remove route " + route.text() + ": " + removals[i].error().message());
    }
  }
  std::vector<Route> adds;
  adds.reserve(to_add.size());
  for (const Route& stored_route : to_add) adds.push_back(route_to_add(stored_route));
  const std::vector<Result<>> additions = route_table_->add_each(adds);
  for (size_t i = 0; i < adds.size(); ++i) {
    const Route& route = adds[i];
    if (additions[i]) {
      WM_LOG(kInfo, target, "Added route: " + route.text());
    } else {
      WM_LOG(kWarn, target,
             "Failed to add route " + route.text() + ": " + additions[i].error().message());
    }
  }
  // Left set, the next run keeps this table instead of storing its own.
  auto cleared = with_token(ctx, [&](const std::optional<std::string>& token) {
    return storage_.set_route_table_pending(RouteStorage::kNotPending, token);
  });
  if (!cleared) {
    WM_LOG(kWarn, target,
           "Failed to mark the route table as restored: " + cleared.error().message());
  }
  prune_route_owners(ctx, removed);
  return {};
}

void NetworkManagerActions::prune_route_owners(ActionContext& ctx,
                                               const std::vector<Route>& removed) {
  // Otherwise a caller's later restore would delete whatever sits at that destination then. The
  // table as it is now also drops entries a killed run recorded before the kernel took the route.
  auto present = route_table_->list();
  if (!present && removed.empty()) return;
  auto pruned = with_token(ctx, [&](const std::optional<std::string>& token) {
    return present ? storage_.keep_route_owners_of(token, *present)
                   : storage_.prune_route_owners(token, removed);
  });
  if (!pruned) {
    WM_LOG(kError, actions::target("restore_route_table"),
           "Failed to drop the restored routes from the owner records: " + pruned.error().full());
  }
}

}  // namespace wm::nm
