#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "network-manager/records/route_requests.h"
#include "network-manager/route/route.h"

namespace wm::nm {

// One change of the kernel routing table, as the route listener reports it.
struct RouteChangeEvent {
  RouteChange change;
  friend bool operator==(const RouteChangeEvent&, const RouteChangeEvent&) = default;
};

// The payload-free events print as their names.
#define WM_NM_PLAIN_EVENT(Name)                                 \
  struct Name {                                                 \
    static constexpr std::string_view kName = #Name;            \
    std::string text() const { return std::string(kName); }     \
    friend bool operator==(const Name&, const Name&) = default; \
  }

WM_NM_PLAIN_EVENT(ShutdownRequest);
WM_NM_PLAIN_EVENT(RouteTableChanged);
WM_NM_PLAIN_EVENT(PluginTokenRefreshEvent);
WM_NM_PLAIN_EVENT(DeactivateRequest);
WM_NM_PLAIN_EVENT(InitializeRequest);
WM_NM_PLAIN_EVENT(ShutdownTimerEvent);
WM_NM_PLAIN_EVENT(ActivateRequest);

#undef WM_NM_PLAIN_EVENT

// The order of the alternatives is part of the machine's contract; do not reorder.
using PluginFsmEvents =
    std::variant<RouteChangeEvent, DeleteRouteRequest, ShutdownRequest, RouteTableChanged,
                 PluginTokenRefreshEvent, DeactivateRequest, InitializeRequest, AddRouteRequest,
                 ShutdownTimerEvent, ActivateRequest>;

// Unbounded first-in-first-out queue of events waiting for the next drain.
using EventQueue = std::deque<PluginFsmEvents>;

// The alternative's type name, e.g. "InitializeRequest" or "AddRouteRequest".
std::string_view event_name(const PluginFsmEvents& event);

}  // namespace wm::nm
