/*
 * Supplies the batch and lookup operations for a platform that offers only the single ones.
 * Batches call add() or remove_exact() in order, and lookups search one fresh listing through a
 * temporary RouteView.
 */
#include "network-manager/route/route_table.h"

#include <algorithm>

#include "network-manager/route/route_view.h"

namespace wm::nm {

std::vector<Result<>> RouteTable::add_each(std::span<const Route> routes) const {
  std::vector<Result<>> out;
  out.reserve(routes.size());
  // A failure does not end the loop, so the results match the routes by index.
  for (const Route& route : routes) out.push_back(add(route));
  return out;
}

std::vector<Result<>> RouteTable::remove_each_exact(std::span<const Route> routes) const {
  std::vector<Result<>> out;
  out.reserve(routes.size());
  for (const Route& route : routes) out.push_back(remove_exact(route));
  return out;
}

Result<std::vector<Route>> RouteTable::routes_at(const IpAddress& destination,
                                                 uint8_t prefix) const {
  auto listed = list();
  if (!listed) return fail(listed.error());
  RouteView view;
  view.reset(*listed);
  return view.at(destination, prefix);
}

Result<std::vector<std::vector<Route>>> RouteTable::routes_containing(
    std::span<const IpAddress> addresses) const {
  auto listed = list();
  if (!listed) return fail(listed.error());
  // One view answers for all addresses, so every answer describes the same moment; an address
  // without a match gets an empty list.
  RouteView view;
  view.reset(*listed);
  std::vector<std::vector<Route>> out;
  out.reserve(addresses.size());
  for (const IpAddress& address : addresses) out.push_back(view.containing(address));
  return out;
}

}  // namespace wm::nm
