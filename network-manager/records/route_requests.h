#pragma once

#include <cstdint>
#include <string>

namespace wm::nm {

// A route to add, as the state machine and the route-owner records carry it.
struct AddRouteRequest {
  std::string destination;  // address, without the prefix
  uint8_t netmask = 0;      // prefix length
  std::string device;       // interface name
  std::string gateway;      // may be empty: no gateway
  std::string caller_id;

  friend bool operator==(const AddRouteRequest&, const AddRouteRequest&) = default;
  // AddRouteRequest { destination: "..", netmask: 16, device: "..", gateway: "..", caller_id: ".."
  // }
  std::string text() const;
};

// A route to delete, as the state machine carries it.
struct DeleteRouteRequest {
  std::string destination;
  uint8_t netmask = 0;
  std::string device;
  std::string caller_id;

  friend bool operator==(const DeleteRouteRequest&, const DeleteRouteRequest&) = default;
  std::string text() const;
};

}  // namespace wm::nm
