#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network-manager/route/route.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {

// The plugin's view of one network interface.
struct NetworkInterface {
  std::string description;    // empty: the system keeps none we read
  std::string friendly_name;  // a copy of name
  uint32_t index = 0;
  std::vector<IpAddress> ips;    // in the system's order, without prefix lengths
  std::array<uint8_t, 6> mac{};  // all zero without a hardware address
  std::string name;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;

  // NetworkInterface { description: "", friendly_name: "eth0", index: 2, ips: [10.0.0.2],
  // mac: [2, 0, 0, 0, 0, 1], name: "eth0" }
  std::string text() const;
};

// One entry of the system's interface list with the flags the lookups need.
struct SystemInterface {
  NetworkInterface iface;
  uint32_t flags = 0;  // IFF_* values
};

inline constexpr uint32_t kLoopbackFlag = 0x8;

// The system's interface list, read afresh, in the system's order; empty when it cannot be read.
std::vector<SystemInterface> system_interfaces();

// The first interface whose name equals `name` byte for byte.
std::optional<NetworkInterface> find_interface(std::string_view name);
// Every interface with at least one address.
std::vector<NetworkInterface> get_all_interfaces_with_ips();
// The first interface with the loopback flag.
std::optional<NetworkInterface> get_first_loopback_interface();
// The first non-loopback interface, in the system's order, that carries a prefix-0 route of
// either family; none when there is no such interface. Lists the routes through a table handle
// of its own and blocks until the listing is done.
Result<std::optional<NetworkInterface>> find_main_interface();

// The same lookups over a given interface list and route table.
std::optional<NetworkInterface> find_interface(std::string_view name,
                                               const std::vector<SystemInterface>& interfaces);
std::vector<NetworkInterface> get_all_interfaces_with_ips(
    const std::vector<SystemInterface>& interfaces);
std::optional<NetworkInterface> get_first_loopback_interface(
    const std::vector<SystemInterface>& interfaces);
Result<std::optional<NetworkInterface>> find_main_interface(
    const RouteTable& table, const std::vector<SystemInterface>& interfaces);

}  // namespace wm::nm
