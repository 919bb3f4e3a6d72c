#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::nm {

// An IPv4 or IPv6 address.
class IpAddress {
 public:
  enum class Family : uint8_t { kV4, kV6 };

  IpAddress() = default;
  static IpAddress v4(const std::array<uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);
  // Accepts the standard text forms of either family; nothing else (no surrounding blanks).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  // 4 or 16 meaningful bytes.
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return is_v4() ? 4 : 16; }
  uint8_t max_prefix() const { return is_v4() ? 32 : 128; }
  // fe80::/10: a next hop that is reachable only through a named device.
  bool is_ipv6_link_local() const {
    return !is_v4() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  }
  // Dotted decimal, or the compressed lower-case form of RFC 5952.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::kV4;
  std::array<uint8_t, 16> bytes_{};
};

// The address with the bits beyond the prefix cleared: the network a route of that prefix names.
// Unchanged when the prefix is wider than the address.
IpAddress network_part(const IpAddress& a, uint8_t prefix);

// One next hop of a multipath route.
struct NextHop {
  std::optional<IpAddress> gateway;
  std::optional<uint32_t> ifindex;
  // The kernel's weight, 1 to 256.
  uint16_t weight = 1;

  friend bool operator==(const NextHop&, const NextHop&) = default;
};

// One kernel route. Listed routes carry their metric; a route built without one means whatever
// metric the kernel gives it, so two routes are equal when destination, prefix, gateway, ifindex
// and next hops are, and their metrics too when both carry one.
struct Route {
  IpAddress destination;
  uint8_t prefix = 0;
  // For a multipath route, those of its first hop, so that a reader of one path still finds one.
  std::optional<IpAddress> gateway;
  std::optional<uint32_t> ifindex;
  std::optional<uint32_t> metric = std::nullopt;
  // Every hop, in the kernel's order, when the route has more than one; empty otherwise.
  std::vector<NextHop> nexthops = {};

  friend bool operator==(const Route& a, const Route& b) {
    return a.destination == b.destination && a.prefix == b.prefix && a.gateway == b.gateway &&
           a.ifindex == b.ifindex && a.nexthops == b.nexthops &&
           (!a.metric || !b.metric || *a.metric == *b.metric);
  }

  // Route { destination: 10.1.0.0, prefix: 16, gateway: Some(192.168.1.1), ifindex: None }
  std::string text() const;
};

// One change of the kernel table. kLost is no change of its own: it says that changes were lost
// (a buffer overflowed, or the kernel handle was reopened) and the table must be read afresh; its
// route carries nothing.
struct RouteChange {
  enum class Kind : uint8_t { kAdd, kDelete, kChange, kLost };
  Kind kind = Kind::kAdd;
  Route route;

  friend bool operator==(const RouteChange&, const RouteChange&) = default;

  // Add(Route { .. }), Delete(..), Change(..), Lost
  std::string text() const;
};

}  // namespace wm::nm
