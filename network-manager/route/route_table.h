#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network-manager/route/route.h"

namespace wm::nm {

// What the daemon prints before it exits with status 101 when default_table() or
// RouteChangeListener::start_default() fails.
inline constexpr std::string_view kRouteTableInitFailure =
    "Route table handle must successfully initialize.";

// Names this boot of the machine; empty when the system does not say. A table saved under
// another boot no longer tells what the kernel's table holds.
std::string kernel_boot_id();

// What RouteTable::list() returns, without a table: for a caller that only looks once.
Result<std::vector<Route>> list_kernel_routes();

// The kernel routing table: listing and changing routes; its changes come from a
// RouteChangeListener. Listings and changes always go to the kernel; the lookups may answer from
// a view of the table that the kernel's change reports keep current, and are then as current as
// a listing taken at the same moment. All operations may run at the same time from several
// threads; none takes a lock of its callers.
class RouteTable {
 public:
  virtual ~RouteTable() = default;

  // The platform's table. Fails with the operating-system error when the kernel handle cannot be
  // opened.
  static Result<std::unique_ptr<RouteTable>> default_table();

  // The unicast routes of the main table, both families, in the kernel's order. Every listed
  // route carries the interface index and the metric the kernel gives.
  virtual Result<std::vector<Route>> list() const = 0;
  // Adds one route. Without a metric it fails with EEXIST when destination and prefix already
  // have a route, whatever that one's metric; with one (a route put back as it was listed), only
  // when they have one of that metric.
  virtual Result<> add(const Route& route) const = 0;
  // Deletes the route with this destination and prefix, whatever its gateway and interface;
  // fails with ESRCH when there is none.
  virtual Result<> remove(const Route& route) const = 0;
  // Deletes the route as listed: its gateway, interface and metric must match too (a multipath
  // route goes whole). Fails with ESRCH when there is none.
  virtual Result<> remove_exact(const Route& route) const = 0;

  // What add() and remove_exact() give for each route, in order: the kernel takes the requests
  // one after the other as if made one by one, but they may travel in batches.
  virtual std::vector<Result<>> add_each(std::span<const Route> routes) const;
  virtual std::vector<Result<>> remove_each_exact(std::span<const Route> routes) const;

  // The listed routes with this destination (host bits ignored) and prefix, in listing order.
  virtual Result<std::vector<Route>> routes_at(const IpAddress& destination, uint8_t prefix) const;
  // For each address, the listed routes that contain it, the most specific first and routes of
  // one prefix in listing order: what filtering one listing would give.
  virtual Result<std::vector<std::vector<Route>>> routes_containing(
      std::span<const IpAddress> addresses) const;
};

}  // namespace wm::nm
