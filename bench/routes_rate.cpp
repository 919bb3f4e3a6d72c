// AddRoute + DeleteRoute round trips through the running daemon's Routes service, against one
// `ip route add` + `ip route del` process pair for the same routes, each for the same time.
//
//   routes_rate <daemon> [seconds]        (as root, inside tests/nsrun.sh)
#include <cstdio>
#include <exception>
#include <string>

#include "bench/bench_support.h"
#include "contracts/routes_client.h"
#include "plugin-lib/filesystem.h"

namespace {

using wm::bench::Clock;
using wm::bench::seconds_since;

// A thousand distinct host routes, reused in turn.
std::string destination(int i) {
  return "10.77." + std::to_string(i / 256 % 4) + "." + std::to_string(i % 256) + "/32";
}

void round_trip(wm::contracts::RoutesClient& client, int i) {
  wm::bench::add_route(client, destination(i % 1000));
  wm::bench::delete_route(client, destination(i % 1000));
}

void ip_pair(int i) {
  const std::string cidr = destination(i % 1000);
  wm::bench::run({"ip", "route", "add", cidr, "via", wm::bench::kGateway, "dev", "veth0"});
  wm::bench::run({"ip", "route", "del", cidr, "dev", "veth0"});
}

// Calls `step` with 0, 1, ... until `seconds` have passed; the rate per second.
template <class F>
double rate(double seconds, F&& step) {
  const auto start = Clock::now();
  int done = 0;
  while (seconds_since(start) < seconds) step(done++);
  return done / seconds_since(start);
}

int bench(const std::string& daemon_path, double seconds) {
  wm::bench::set_up_veth();
  wm::bench::InProcessShell shell{std::string(wm::plugin::kSocketFolder)};
  wm::bench::Child daemon({daemon_path}, "/var/log/bench-routes-rate-daemon.out");
  wm::bench::Lifecycle lifecycle(wm::bench::lifecycle_socket_path());
  lifecycle.initialize();
  lifecycle.activate();

  auto client = wm::contracts::RoutesClient::connect("http://[::1]:4322");
  if (!client) throw std::runtime_error(client.error().full());
  for (int i = 0; i < 20; ++i) round_trip(*client, i);

  const double service = rate(seconds, [&](int i) { round_trip(*client, i); });
  const double ip = rate(seconds, ip_pair);
  if (lifecycle.heartbeat() != 2) throw std::runtime_error("daemon is no longer active");

  std::printf("routes_service_vs_ip: %.0f round trips/s vs %.0f ip process pairs/s = %.2fx\n",
              service, ip, service / ip);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: routes_rate <daemon> [seconds]\n");
    return 2;
  }
  try {
    return bench(argv[1], argc > 2 ? std::stod(argv[2]) : 5.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "routes_rate: %s\n", e.what());
    return 1;
  }
}
