#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "network-manager/route/route.h"

struct nlmsghdr;

namespace wm::nm::rtnl {

// Room for any request built below, aligned for a netlink header; a multipath route of up to
// 250 hops fits.
struct alignas(4) RequestBuffer {
  std::array<char, 8192> bytes{};
};

// RTM_NEWROUTE in the main table that creates the route and never replaces one. The destination
// is sent with its host bits cleared, as a routing table keeps it; a metric and the next hops of
// a multipath route are sent when the route has them. Null when the hops do not fit the buffer.
nlmsghdr* build_add_request(RequestBuffer& buf, const Route& route, uint32_t seq);
// RTM_DELROUTE in the main table naming only destination and prefix: the kernel would compare a
// gateway or interface, and callers mean the route whatever its gateway.
nlmsghdr* build_delete_request(RequestBuffer& buf, const Route& route, uint32_t seq);
// RTM_DELROUTE naming the route as listed: gateway, interface and metric too, so that of two
// routes to one destination the kernel removes this one. A multipath route is named by its
// metric and its hops, and goes whole. Null when the hops do not fit the buffer.
nlmsghdr* build_exact_delete_request(RequestBuffer& buf, const Route& route, uint32_t seq);
// RTM_GETROUTE dump of every family.
nlmsghdr* build_dump_request(RequestBuffer& buf, uint32_t seq);

// The route of one RTM_NEWROUTE or RTM_DELROUTE message when it is an IPv4 or IPv6 unicast
// route of the main table that the kernel did not clone; none for anything else, malformed
// messages included. nlh->nlmsg_len must lie within the caller's buffer.
std::optional<Route> parse_route(const nlmsghdr* nlh);
// Add, Change (a new route that replaced one) or Delete for a route that parse_route accepts.
std::optional<RouteChange> parse_route_change(const nlmsghdr* nlh);

// The route changes of one datagram, in order; the walk stops at the first message whose length
// does not fit what is left. `data` is aligned for a netlink header.
std::vector<RouteChange> parse_route_changes(const void* data, size_t len);

// What the messages of one datagram mean for a view of the main table (RouteView): the route
// changes, in order, and a loss (the table must be read afresh) for a change that removes routes
// without reporting them (a link or address going away, a next-hop object changing) and for a
// replacement by a route the view does not keep.
std::vector<RouteChange> parse_view_changes(const void* data, size_t len);

// The answers to a batch of requests numbered first_seq, first_seq + 1, ... sent from one port.
// Each request's result is what a request sent alone would give: success, or its error.
class BatchAnswers {
 public:
  BatchAnswers(uint32_t first_seq, size_t count, uint32_t portid);

  // Takes the acknowledgements in one datagram; a message for another port or sequence number,
  // or a second answer to one request, is skipped.
  void take(const void* data, size_t len);
  bool complete() const { return unanswered_ == 0; }
  // Every request not answered yet fails with `error`.
  void fail_unanswered(const Error& error);
  std::vector<Result<>> take_results() { return std::move(results_); }

 private:
  uint32_t first_seq_;
  uint32_t portid_;
  std::vector<Result<>> results_;
  std::vector<bool> answered_;
  size_t unanswered_;
};

}  // namespace wm::nm::rtnl
