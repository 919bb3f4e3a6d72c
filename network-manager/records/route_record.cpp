/*
 * Turns routes, add-route requests and caller lists into compact JSON text and back. Writers build
 * an ordered JSON value and leave the text to json::write. Readers parse the text, check its shape
 * and convert the items one after another; the first bad item fails the whole read, so a caller
 * never gets part of a table. Owner records are also searched and updated here, by destination
 * text and prefix length and not by map key.
 */
#include "network-manager/records/route_record.h"

#include <algorithm>
#include <utility>

namespace wm::nm {
namespace {

// A value that is not a string keeps the error of string(). Bad address text is reported at the
// value's own position, so a message can point into the stored text.
Result<IpAddress> to_address(const json::Value& value) {
  auto text = value.string();
  if (!text) return fail(text.error());
  auto address = IpAddress::parse(*text);
  if (!address) return fail(value.error("invalid IP address syntax"));
  return *address;
}

nlohmann::ordered_json optional_json(const std::optional<IpAddress>& address) {
  return address ? nlohmann::ordered_json(address->to_string()) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<uint32_t>& number) {
  return number ? nlohmann::ordered_json(*number) : nlohmann::ordered_json(nullptr);
}

Result<NextHop> read_next_hop(const json::Value& value) {
  json::Fields f(value, "NextHop", {"gateway", "ifindex", "weight"});
  NextHop hop{f.read_optional<IpAddress>("gateway", to_address), f.optional_u32("ifindex")};
  const uint32_t weight = f.u32("weight");
  // Reading errors come out of f here, so this must stand before the range check: a hop without a
  // weight gets "missing field `weight`" and not a weight error.
  if (auto done = f.finish(); !done) return fail(done.error());
  // The kernel keeps a weight as one byte less one.
  if (weight < 1 || weight > 256)
    return fail(Error("invalid next hop weight " + std::to_string(weight)));
  hop.weight = static_cast<uint16_t>(weight);
  return hop;
}

Result<std::vector<NextHop>> to_next_hops(const json::Value& value) {
  if (value.kind() != json::Value::Kind::kArray) return fail(value.type_error("a sequence"));
  std::vector<NextHop> hops;
  for (const json::Value& item : value.items()) {
    auto hop = read_next_hop(item);
    if (!hop) return fail(hop.error());
    hops.push_back(*hop);
  }
  return hops;
}

}  // namespace

// Filled by position, so the order must follow RouteRecord's members; swapping ifindex and metric
// would still compile.
RouteRecord RouteRecord::from_route(const Route& route) {
  return {route.destination, route.prefix, route.gateway,
          route.ifindex,     route.metric, route.nexthops};
}

Route RouteRecord::to_route() const {
  return {destination, prefix, gateway, ifindex, metric, nexthops};
}

// ordered_json keeps insertion order, so the order of these assignments is the member order in the
// text.
nlohmann::ordered_json to_json(const RouteRecord& record) {
  nlohmann::ordered_json out;
  out["destination"] = record.destination.to_string();
  out["prefix"] = record.prefix;
  out["gateway"] = optional_json(record.gateway);
  out["ifindex"] = optional_json(record.ifindex);
  // Tests for presence, not value: metric 0 is written, and no metric leaves the member out.
  if (record.metric) out["metric"] = *record.metric;
  if (!record.nexthops.empty()) {
    nlohmann::ordered_json hops = nlohmann::ordered_json::array();
    for (const NextHop& hop : record.nexthops) {
      nlohmann::ordered_json h;
      h["gateway"] = optional_json(hop.gateway);
      h["ifindex"] = optional_json(hop.ifindex);
      h["weight"] = hop.weight;
      hops.push_back(std::move(h));
    }
    out["nexthops"] = std::move(hops);
  }
  return out;
}

Result<RouteRecord> read_route_record(const json::Value& value) {
  json::Fields f(value, "RouteRecord", {"destination", "prefix", "gateway", "ifindex"});
  RouteRecord record{f.read<IpAddress>("destination", to_address), f.u8("prefix"),
                     f.read_optional<IpAddress>("gateway", to_address), f.optional_u32("ifindex")};
  if (auto done = f.finish(); !done) return fail(done.error());
  // Members newer than the four; the positional form has none of them.
  if (value.kind() == json::Value::Kind::kObject) {
    // null reads as none, so "metric":null and a missing metric give the same record, while 0 is
    // kept as a metric.
    if (const json::Value* metric = value.find("metric"); metric && !metric->is_null()) {
      auto number = json::to_u32(*metric);
      if (!number) return fail(number.error());
      record.metric = *number;
    }
    if (const json::Value* hops = value.find("nexthops"); hops && !hops->is_null()) {
      auto read = to_next_hops(*hops);
      if (!read) return fail(read.error());
      record.nexthops = std::move(*read);
    }
  }
  return record;
}

Result<std::string> write_route_table(const std::vector<Route>& routes) {
  // array() matters for an empty table: a default JSON value is null and would not give "[]".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Route& route : routes) out.push_back(to_json(RouteRecord::from_route(route)));
  return json::write(out);
}

Result<std::vector<Route>> read_route_table(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  if (root->kind() != json::Value::Kind::kArray) return fail(root->type_error("a sequence"));
  std::vector<Route> routes;
  for (const json::Value& item : root->items()) {
    auto record = read_route_record(item);
    if (!record) return fail(record.error());
    routes.push_back(record->to_route());
  }
  return routes;
}

nlohmann::ordered_json to_json(const AddRouteRequest& request) {
  nlohmann::ordered_json out;
  out["destination"] = request.destination;
  out["netmask"] = request.netmask;
  out["device"] = request.device;
  out["gateway"] = request.gateway;
  out["caller_id"] = request.caller_id;
  return out;
}

Result<std::string> write_add_route_request(const AddRouteRequest& request) {
  return json::write(to_json(request));
}

// Checks shape only: destination and gateway stay text, empty strings pass, and netmask takes any
// u8, 0 to 255.
Result<AddRouteRequest> read_add_route_request(const json::Value& value) {
  json::Fields f(value, "AddRouteRequest",
                 {"destination", "netmask", "device", "gateway", "caller_id"});
  AddRouteRequest request{f.string("destination"), f.u8("netmask"), f.string("device"),
                          f.string("gateway"), f.string("caller_id")};
  if (auto done = f.finish(); !done) return fail(done.error());
  return request;
}

Result<AddRouteRequest> read_add_route_request(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  return read_add_route_request(*root);
}

Result<std::string> write_route_owner_record(const RouteOwnerRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [destination, request] : record) out[destination] = to_json(request);
  return json::write(out);
}

Result<RouteOwnerRecord> read_route_owner_record(std::string_view text) {
  RouteOwnerRecord record;
  // Must come before the parser, which treats an empty text as an error, as read_route_table does.
  if (text.empty()) return record;
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  if (root->kind() != json::Value::Kind::kObject) return fail(root->type_error("a map"));
  for (const json::Member& member : root->members()) {
    auto request = read_add_route_request(member.value);
    if (!request) return fail(request.error());
    // The key is kept as stored and not compared with the request. emplace leaves an entry already
    // under that key as it is.
    record.emplace(member.key, std::move(*request));
  }
  return record;
}

RouteOwnerRecord::iterator find_owned_route(RouteOwnerRecord& record, std::string_view destination,
                                            uint8_t netmask) {
  return std::find_if(record.begin(), record.end(), [&](const auto& entry) {
    return entry.second.destination == destination && entry.second.netmask == netmask;
  });
}

std::optional<AddRouteRequest> put_owned_route(RouteOwnerRecord& record,
                                               const AddRouteRequest& request) {
  if (auto found = find_owned_route(record, request.destination, request.netmask);
      found != record.end()) {
    // The old request becomes the return value and the new one takes its place under the same key,
    // so a known route keeps its name.
    return std::exchange(found->second, request);
  }
  // The plain destination stays the name whenever it is free, so older readers find it.
  std::string name = request.destination;
  if (record.contains(name)) name += "/" + std::to_string(request.netmask);
  record.insert_or_assign(std::move(name), request);
  return std::nullopt;
}

Result<std::string> write_owner_callers(const std::vector<std::string>& callers) {
  return json::write(nlohmann::ordered_json(callers));
}

// Callers come back in stored order, repeats included; one item that is not a string fails the
// read.
Result<std::vector<std::string>> read_owner_callers(std::string_view text) {
  std::vector<std::string> callers;
  if (text.empty()) return callers;
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  if (root->kind() != json::Value::Kind::kArray) return fail(root->type_error("a sequence"));
  for (const json::Value& item : root->items()) {
    auto caller = item.string();
    if (!caller) return fail(caller.error());
    callers.push_back(std::move(*caller));
  }
  return callers;
}

}  // namespace wm::nm
