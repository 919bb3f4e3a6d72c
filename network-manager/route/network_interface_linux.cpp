/*
 * Builds the interface list from getifaddrs, which reports an entry per address or link rather
 * than per interface. system_interfaces folds entries of the same name into one SystemInterface,
 * kept in order of first appearance, and fills in its addresses, index, flags and hardware address
 * as they turn up. A failed read gives an empty list.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "network-manager/route/network_interface.h"

namespace wm::nm {
namespace {

// glibc names an IPv4 address by its label ("eth0:1"); the interface is the part before the
// colon.
std::string interface_name(const char* reported) {
  std::string name(reported);
  const auto colon = name.find(':');
  if (colon != std::string::npos && ::if_nametoindex(name.c_str()) == 0) name.resize(colon);
  return name;
}

}  // namespace

std::vector<SystemInterface> system_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  // Frees the whole list on return; what the result keeps is copied out of it.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, ::freeifaddrs);

  std::vector<SystemInterface> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    const std::string name = interface_name(ifa->ifa_name);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const SystemInterface& e) { return e.iface.name == name; });
    if (it == out.end()) {
      SystemInterface entry;
      entry.iface.name = name;
      entry.iface.friendly_name = name;
      entry.iface.index = ::if_nametoindex(name.c_str());
      entry.flags = ifa->ifa_flags;
      out.push_back(std::move(entry));
      // push_back may have moved the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    // An entry may come without an address; its interface is listed all the same.
    if (ifa->ifa_addr == nullptr) continue;
    switch (ifa->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        // The link entry carries the index itself, so it replaces the one looked up by name.
        it->iface.index = static_cast<uint32_t>(ll->sll_ifindex);
        it->flags = ifa->ifa_flags;
        // A hardware address of another length does not fit mac, which then stays all zero.
        if (ll->sll_halen == it->iface.mac.size()) {
          std::memcpy(it->iface.mac.data(), ll->sll_addr, it->iface.mac.size());
        }
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in->sin_addr, 4);
        it->iface.ips.push_back(IpAddress::v4(bytes));
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        // Only the address bytes are taken; the scope id of a link-local address is dropped.
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        it->iface.ips.push_back(IpAddress::v6(bytes));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace wm::nm
