/*
 * Picks interfaces out of a system interface list and prints one as text. The lookups work on a
 * list passed in, and the overloads without one read it afresh through system_interfaces(). Both
 * find_main_interface forms hand a route listing to main_interface_among, which joins routes and
 * interfaces by ifindex. Results are copies, so they outlive the list.
 */
#include "network-manager/route/network_interface.h"

#include <set>

#include "common/text_form.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager::route::interface";

}  // namespace

std::string NetworkInterface::text() const {
  return StructText("NetworkInterface")
      .field("description", wm::quoted(description))
      .field("friendly_name", wm::quoted(friendly_name))
      .field("index", std::to_string(index))
      .field("ips", list_text(ips, [](const IpAddress& a) { return a.to_string(); }))
      .field("mac", list_text(mac, [](uint8_t b) { return std::to_string(b); }))
      .field("name", wm::quoted(name))
      .finish();
}

std::optional<NetworkInterface> find_interface(std::string_view name,
                                               const std::vector<SystemInterface>& interfaces) {
  for (const auto& entry : interfaces) {
    if (entry.iface.name == name) return entry.iface;
  }
  return std::nullopt;
}

std::vector<NetworkInterface> get_all_interfaces_with_ips(
    const std::vector<SystemInterface>& interfaces) {
  std::vector<NetworkInterface> out;
  for (const auto& entry : interfaces) {
    if (!entry.iface.ips.empty()) out.push_back(entry.iface);
  }
  return out;
}

std::optional<NetworkInterface> get_first_loopback_interface(
    const std::vector<SystemInterface>& interfaces) {
  for (const auto& entry : interfaces) {
    if ((entry.flags & kLoopbackFlag) != 0) return entry.iface;
  }
  return std::nullopt;
}

namespace {

// Takes the listing as a Result so that both callers get the same error context. It gathers the
// default routes' ifindexes first and then walks the interfaces, so their order decides, not the
// routes': with defaults on 9 and then 4, and interfaces listed as 1, 4, 9, the answer is 4.
// Finding none is a success with an empty optional.
Result<std::optional<NetworkInterface>> main_interface_among(
    Result<std::vector<Route>> listed, const std::vector<SystemInterface>& interfaces) {
  auto routes = with_context(std::move(listed), "Failed to retrieve existing routes.");
  if (!routes) return fail(routes.error());
  std::set<uint32_t> default_ifindexes;
  for (const Route& route : *routes) {
    WM_LOG(kTrace, kTarget, "Route: " + route.text());
    // A default route without an ifindex cannot be matched to an interface. For a multipath route
    // this is the first hop's ifindex, so the other hops do not count.
    if (route.prefix == 0 && route.ifindex) default_ifindexes.insert(*route.ifindex);
  }
  for (const auto& entry : interfaces) {
    if ((entry.flags & kLoopbackFlag) == 0 && default_ifindexes.count(entry.iface.index) != 0) {
      return entry.iface;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<NetworkInterface>> find_main_interface(
    const RouteTable& table, const std::vector<SystemInterface>& interfaces) {
  return main_interface_among(table.list(), interfaces);
}

std::optional<NetworkInterface> find_interface(std::string_view name) {
  return find_interface(name, system_interfaces());
}

std::vector<NetworkInterface> get_all_interfaces_with_ips() {
  return get_all_interfaces_with_ips(system_interfaces());
}

std::optional<NetworkInterface> get_first_loopback_interface() {
  return get_first_loopback_interface(system_interfaces());
}

// Routes and interfaces are two separate reads, so an interface that comes or goes between them
// can be missed.
Result<std::optional<NetworkInterface>> find_main_interface() {
  // One look at the table needs no change listener.
  return main_interface_among(list_kernel_routes(), system_interfaces());
}

}  // namespace wm::nm
