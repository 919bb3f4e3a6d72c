// AddRoutes through the running daemon's Routes service into a table that holds many routes,
// against the same number into an empty table, in the same run.
//
//   add_route_scale <daemon> [adds] [routes in the table]      (as root, inside tests/nsrun.sh)
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "contracts/routes_client.h"
#include "plugin-lib/filesystem.h"

namespace {

using wm::bench::Clock;
using wm::bench::seconds_since;

// Distinct host routes, none inside the table's routes.
std::string destination(int i) {
  return "10.77." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32";
}

// Seconds for `adds` AddRoutes; the routes are deleted again, untimed, so that each block starts
// from the same owner record.
double add_time(wm::contracts::RoutesClient& client, int adds) {
  const auto start = Clock::now();
  for (int i = 0; i < adds; ++i) wm::bench::add_route(client, destination(i));
  const double seconds = seconds_since(start);
  for (int i = 0; i < adds; ++i) wm::bench::delete_route(client, destination(i));
  return seconds;
}

int bench(const std::string& daemon_path, int adds, int table) {
  wm::bench::set_up_veth();
  wm::bench::InProcessShell shell{std::string(wm::plugin::kSocketFolder)};
  wm::bench::Child daemon({daemon_path}, "/var/log/bench-add-route-scale-daemon.out");
  wm::bench::Lifecycle lifecycle(wm::bench::lifecycle_socket_path());
  lifecycle.initialize();
  lifecycle.activate();

  auto client = wm::contracts::RoutesClient::connect("http://[::1]:4322");
  if (!client) throw std::runtime_error(client.error().full());
  (void)add_time(*client, 20);

  std::vector<std::string> fill, drain;
  for (int i = 0; i < table; ++i) {
    const std::string cidr =
        "10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
    fill.push_back("route add " + cidr + " via " + wm::bench::kGateway + " dev veth0");
    drain.push_back("route del " + cidr + " dev veth0");
  }
  // The two take turns in blocks, so that a change of the machine's load falls on both alike.
  constexpr int kBlocks = 4;
  double empty_time = 0, full_time = 0;
  for (int block = 0; block < kBlocks; ++block) {
    empty_time += add_time(*client, adds / kBlocks);
    wm::bench::ip_batch(fill);
    full_time += add_time(*client, adds / kBlocks);
    wm::bench::ip_batch(drain);
  }
  const int done = adds / kBlocks * kBlocks;
  const double empty = done / empty_time, full = done / full_time;
  if (lifecycle.heartbeat() != 2) throw std::runtime_error("daemon is no longer active");

  std::printf(
      "add_route_scale: %d AddRoutes into %d routes %.0f/s vs into an empty table %.0f/s = "
      "%.2fx the rate\n",
      done, table, full, empty, full / empty);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: add_route_scale <daemon> [adds] [routes in the table]\n");
    return 2;
  }
  try {
    return bench(argv[1], argc > 2 ? std::stoi(argv[2]) : 1000,
                 argc > 3 ? std::stoi(argv[3]) : 10000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "add_route_scale: %s\n", e.what());
    return 1;
  }
}
