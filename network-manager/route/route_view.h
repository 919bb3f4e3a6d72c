#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "network-manager/route/route.h"

namespace wm::nm {

// The routes a listing of the kernel table gives, kept in memory and changed by the kernel's
// reports of its changes, so that a lookup costs the same with 10 or 10,000 routes. It only takes
// a report whose effect it knows exactly; for any other it asks to be reset from a fresh listing.
class RouteView {
 public:
  // Everything the listing holds, in its order.
  void reset(const std::vector<Route>& listed);

  // Applies one reported change. False when the view can no longer tell what the table holds:
  // for a loss, a change that may have replaced or joined another route of its destination,
  // prefix and metric, or a deletion of part of a listed route. The view must then be reset.
  [[nodiscard]] bool apply(const RouteChange& change);

  // The routes with this destination (host bits ignored) and prefix, in listing order.
  std::vector<Route> at(const IpAddress& destination, uint8_t prefix) const;
  // The routes that contain the address, the most specific first; routes of one prefix in
  // listing order.
  std::vector<Route> containing(const IpAddress& address) const;

  size_t size() const { return size_; }

 private:
  struct Key {
    IpAddress::Family family;
    std::array<uint8_t, 16> network;
    uint8_t prefix;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  static Key key_of(const IpAddress& destination, uint8_t prefix);

  // A destination and prefix has few routes: one per metric, or several sharing one.
  std::map<Key, std::vector<Route>> slots_;
  size_t size_ = 0;
};

}  // namespace wm::nm
