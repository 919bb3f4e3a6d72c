#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/strict_json.h"
#include "network-manager/records/route_requests.h"
#include "network-manager/route/route.h"

namespace wm::nm {

// The stored form of one kernel route; converts to and from `Route` without changing a value.
struct RouteRecord {
  IpAddress destination;
  uint8_t prefix = 0;
  std::optional<IpAddress> gateway;
  std::optional<uint32_t> ifindex;
  std::optional<uint32_t> metric = std::nullopt;
  std::vector<NextHop> nexthops = {};

  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;

  static RouteRecord from_route(const Route& route);
  Route to_route() const;
};

// {"destination":..,"prefix":..,"gateway":..|null,"ifindex":..|null}, then "metric" when the
// route has one and "nexthops" ([{"gateway":..|null,"ifindex":..|null,"weight":..}]) when it has
// several: members that readers of the four skip.
nlohmann::ordered_json to_json(const RouteRecord& record);
// An object ("destination" and "prefix" required, "gateway", "ifindex", "metric" and "nexthops"
// missing or null for none) or a positional array of the four values.
Result<RouteRecord> read_route_record(const json::Value& value);

// The route table as stored: a compact JSON array of records, "[]" when empty.
Result<std::string> write_route_table(const std::vector<Route>& routes);
// One JSON array of records; an empty text is an error.
Result<std::vector<Route>> read_route_table(std::string_view text);

// {"destination":..,"netmask":..,"device":..,"gateway":..,"caller_id":..}
nlohmann::ordered_json to_json(const AddRouteRequest& request);
Result<std::string> write_add_route_request(const AddRouteRequest& request);
// An object with all five members (others skipped) or a positional array of the five values.
Result<AddRouteRequest> read_add_route_request(const json::Value& value);
Result<AddRouteRequest> read_add_route_request(std::string_view text);

// A caller's owned routes: destination text, as its request carried it -> the request. A second
// route to the same destination text with another prefix length is named "destination/prefix".
using RouteOwnerRecord = std::map<std::string, AddRouteRequest>;
Result<std::string> write_route_owner_record(const RouteOwnerRecord& record);
// One JSON object of requests; an empty text is the empty record.
Result<RouteOwnerRecord> read_route_owner_record(std::string_view text);

// The entry for the route of this destination text and prefix length, whatever its name.
RouteOwnerRecord::iterator find_owned_route(RouteOwnerRecord& record, std::string_view destination,
                                            uint8_t netmask);
// Puts the request in the record, replacing the entry for its route; returns what it replaced.
std::optional<AddRouteRequest> put_owned_route(RouteOwnerRecord& record,
                                               const AddRouteRequest& request);

// The callers that have owner records: a JSON array of caller ids; an empty text is none.
Result<std::string> write_owner_callers(const std::vector<std::string>& callers);
Result<std::vector<std::string>> read_owner_callers(std::string_view text);

}  // namespace wm::nm
