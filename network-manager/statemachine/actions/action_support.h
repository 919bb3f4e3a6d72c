#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network-manager/route/route.h"
#include "network-manager/statemachine/plugin_fsm_context.h"

// Helpers the action files share; not part of the library's interface.
namespace wm::nm::actions {

inline constexpr std::string_view kTargetPrefix =
    "vosk_qmx_plugin_network_manager::statemachine::actions::";

// "<prefix><action>", e.g. the target of add_route's log lines.
std::string target(std::string_view action);

// The token of this moment; the slot's lock is held only while copying.
std::optional<std::string> copy_token(const PluginFsmContext& context);

// "Ok(())", or "Err(" + the error with its causes + ")".
std::string outcome_text(const Result<>& outcome);

// "[Route { .. }, Route { .. }]"
std::string routes_text(const std::vector<Route>& routes);

// Fails with "Invalid IP address: <text>".
Result<IpAddress> parse_address(std::string_view text);

// Same family and the first `prefix` bits equal; a prefix wider than the family contains nothing.
bool route_contains(const Route& route, const IpAddress& address);

bool is_default_route(const Route& route);

}  // namespace wm::nm::actions
