#include "network-manager/route/route_view.h"

#include <algorithm>
#include <cstring>

namespace wm::nm {
namespace {

bool same_metric(const Route& a, const Route& b) { return a.metric == b.metric; }

// Equal as listed: the metric too.
bool same_route(const Route& a, const Route& b) { return a == b && same_metric(a, b); }

}  // namespace

RouteView::Key RouteView::key_of(const IpAddress& destination, uint8_t prefix) {
  Key key{destination.family(), {}, prefix};
  const IpAddress network = network_part(destination, prefix);
  std::memcpy(key.network.data(), network.data(), network.size());
  return key;
}

void RouteView::reset(const std::vector<Route>& listed) {
  slots_.clear();
  for (const Route& route : listed)
    slots_[key_of(route.destination, route.prefix)].push_back(route);
  size_ = listed.size();
}

bool RouteView::apply(const RouteChange& change) {
  const Route& route = change.route;
  // A kernel report always names the metric; without it the route's place is unknown.
  if (change.kind == RouteChange::Kind::kLost || !route.metric) return false;
  const Key key = key_of(route.destination, route.prefix);
  auto slot = slots_.find(key);

  if (change.kind == RouteChange::Kind::kDelete) {
    if (slot == slots_.end()) return true;
    auto& routes = slot->second;
    auto it = std::find_if(routes.begin(), routes.end(),
                           [&](const Route& r) { return same_route(r, route); });
    if (it == routes.end()) {
      // Gone already, or one hop of a multipath route, which the kernel removes alone.
      return std::none_of(routes.begin(), routes.end(),
                          [&](const Route& r) { return same_metric(r, route); });
    }
    routes.erase(it);
    --size_;
    if (routes.empty()) slots_.erase(slot);
    return true;
  }

  if (slot == slots_.end()) {
    slots_[key].push_back(route);
    ++size_;
    return true;
  }
  auto& routes = slot->second;
  const auto shared = std::count_if(routes.begin(), routes.end(),
                                    [&](const Route& r) { return same_metric(r, route); });
  if (change.kind == RouteChange::Kind::kChange) {
    // A replacement takes the place of the one route of its metric.
    if (shared > 1) return false;
    if (shared == 1) {
      *std::find_if(routes.begin(), routes.end(),
                    [&](const Route& r) { return same_metric(r, route); }) = route;
      return true;
    }
  } else if (shared > 0) {
    // Seen already (a report read again after a fresh listing) or appended next to another
    // route of its metric, whose place the kernel chose.
    return std::any_of(routes.begin(), routes.end(),
                       [&](const Route& r) { return same_route(r, route); });
  }
  // Both families keep the routes of one destination and prefix in the order of their metrics.
  auto after = std::find_if(routes.begin(), routes.end(),
                            [&](const Route& r) { return r.metric.value_or(0) > *route.metric; });
  routes.insert(after, route);
  ++size_;
  return true;
}

std::vector<Route> RouteView::at(const IpAddress& destination, uint8_t prefix) const {
  auto slot = slots_.find(key_of(destination, prefix));
  return slot == slots_.end() ? std::vector<Route>{} : slot->second;
}

std::vector<Route> RouteView::containing(const IpAddress& address) const {
  std::vector<Route> out;
  for (int prefix = address.max_prefix(); prefix >= 0; --prefix) {
    auto slot = slots_.find(key_of(address, static_cast<uint8_t>(prefix)));
    if (slot != slots_.end()) out.insert(out.end(), slot->second.begin(), slot->second.end());
  }
  return out;
}

}  // namespace wm::nm
