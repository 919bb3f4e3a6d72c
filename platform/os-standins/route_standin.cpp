// standin-route: the daemon's "route" tool on Linux, for the default-route lookup that the OS
// settings code runs:
//
//   route [-n] get 0.0.0.0|default
//
// Prints the IPv4 default route of this network namespace (the lowest-metric one in
// /proc/net/route) as "name: value" lines, "interface:" among them. Exits 1 when there is no
// default route and 2 on any other use.
#include <arpa/inet.h>
#include <net/route.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct DefaultRoute {
  std::string interface;
  uint32_t gateway = 0;  // network byte order, as the kernel prints it
  unsigned flags = 0;
  unsigned metric = 0;
};

std::optional<DefaultRoute> find_default_route() {
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // column names
  std::optional<DefaultRoute> best;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string destination;
    std::string gateway;
    std::string flags;
    std::string refcnt;
    std::string use;
    std::string metric;
    std::string mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    try {
      const unsigned flag_bits = std::stoul(flags, nullptr, 16);
      if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0 ||
          (flag_bits & RTF_UP) == 0) {
        continue;
      }
      DefaultRoute route{iface, static_cast<uint32_t>(std::stoul(gateway, nullptr, 16)), flag_bits,
                         static_cast<unsigned>(std::stoul(metric))};
      if (!best || route.metric < best->metric) best = route;
    } catch (const std::exception&) {
      continue;
    }
  }
  return best;
}

std::string ipv4_text(uint32_t network_order) {
  in_addr addr{network_order};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

int usage() {
  std::cerr << "usage: route [-n] get 0.0.0.0|default\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "-n") args.erase(args.begin());
  if (args.size() != 2 || args[0] != "get" || (args[1] != "0.0.0.0" && args[1] != "default")) {
    return usage();
  }
  const auto route = find_default_route();
  if (!route) {
    std::cerr << "route: no IPv4 default route\n";
    return 1;
  }
  std::cout << "   route to: default\n"
            << "destination: default\n"
            << "       mask: default\n";
  if ((route->flags & RTF_GATEWAY) != 0) {
    std::cout << "    gateway: " << ipv4_text(route->gateway) << "\n";
  }
  std::cout << "  interface: " << route->interface << "\n"
            << "     metric: " << route->metric << "\n";
  return 0;
}
