/*
 * Small helpers for route actions: they build log text, copy the plugin token, parse addresses and
 * match addresses against routes. They keep no state of their own.
 */
#include "network-manager/statemachine/actions/action_support.h"

#include <algorithm>

#include "common/text_form.h"

namespace wm::nm::actions {

std::string target(std::string_view action) {
  return std::string(kTargetPrefix) + std::string(action);
}

std::optional<std::string> copy_token(const PluginFsmContext& context) {
  if (!context.plugin_token) return std::nullopt;
  return context.plugin_token->copy();
}

std::string outcome_text(const Result<>& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + outcome.error().full() + ")";
}

std::string routes_text(const std::vector<Route>& routes) {
  return list_text(routes, [](const Route& route) { return route.text(); });
}

Result<IpAddress> parse_address(std::string_view text) {
  if (auto address = IpAddress::parse(text)) return *address;
  return fail("Invalid IP address: " + cut_text(text));
}

bool route_contains(const Route& route, const IpAddress& address) {
  const IpAddress& network = route.destination;
  // The prefix bound also keeps the byte comparisons below inside the address.
  if (network.family() != address.family() || route.prefix > network.max_prefix()) return false;
  const size_t whole = route.prefix / 8;
  if (!std::equal(network.data(), network.data() + whole, address.data())) return false;
  const unsigned rest = route.prefix % 8;
  // Returning here matters for a full-length prefix: an IPv4 /32 has whole = 4, and byte 4 would
  // be past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (network.data()[whole] & mask) == (address.data()[whole] & mask);
}

bool is_default_route(const Route& route) {
  if (route.prefix != 0) return false;
  const IpAddress& d = route.destination;
  return std::all_of(d.data(), d.data() + d.size(), [](uint8_t b) { return b == 0; });
}

}  // namespace wm::nm::actions
