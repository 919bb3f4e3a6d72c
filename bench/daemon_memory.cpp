// Resident memory of the daemon idle after activation and after routes were added through its
// Routes service, against the smallest gRPC server on the same kinds of sockets.
//
//   daemon_memory <daemon> <empty_grpc_server> [routes]        (as root, inside tests/nsrun.sh)
#include <grpcpp/create_channel.h>

#include <cstdio>
#include <exception>
#include <string>

#include "bench/bench_support.h"
#include "contracts/routes_client.h"
#include "plugin-lib/filesystem.h"

namespace {

using wm::bench::Clock;
using wm::bench::seconds_since;
namespace routes = tessel::plugins::networkmanager;

// A call the empty server answers, so that both servers have taken calls on each socket.
void touch(const std::string& target) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  // The server has only just been spawned and may not listen yet. Waiting for readiness keeps a
  // refused first connection from failing the call, and the deadline bounds the wait.
  context.set_wait_for_ready(true);
  tessel::plugins::HeartbeatResponse response;
  const grpc::Status status =
      tessel::plugins::Lifecycle::NewStub(channel)->Heartbeat(&context, {}, &response);
  // The empty server registers Lifecycle without implementing a method, so UNIMPLEMENTED proves
  // that the call reached it. Any other status, OK included, means something else answered or
  // nothing did.
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) {
    throw std::runtime_error(target + " answers " + std::to_string(status.error_code()));
  }
}

int bench(const std::string& daemon_path, const std::string& server_path, int count) {
  wm::bench::set_up_veth();
  // Locals are destroyed in reverse order, so the daemon is stopped while the shell it talks to
  // still serves.
  wm::bench::InProcessShell shell{std::string(wm::plugin::kSocketFolder)};
  wm::bench::Child daemon({daemon_path}, "/var/log/bench-memory-daemon.out");
  wm::bench::Lifecycle lifecycle(wm::bench::lifecycle_socket_path());
  lifecycle.initialize();
  lifecycle.activate();
  if (lifecycle.heartbeat() != 2) throw std::runtime_error("daemon is not active");
  // Read before the Routes client connects, so the idle figure holds no cost of that connection or
  // of any route.
  const long idle = wm::bench::vm_rss_kib(daemon.pid());

  auto client = wm::contracts::RoutesClient::connect("http://[::1]:4322");
  if (!client) throw std::runtime_error(client.error().full());
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    routes::AddRouteRequest add;
    add.set_destination_cidr("10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) +
                             ".0/24");
    add.set_interface_name("veth0");
    add.set_gateway(wm::bench::kGateway);
    // A hundred routes per caller keeps each owner record small.
    add.set_caller_id("bench-" + std::to_string(i / 100));
    if (auto added = client->add_route(add); !added) {
      throw std::runtime_error("AddRoute " + add.destination_cidr() + ": " + added.error().text());
    }
  }
  const double adding = seconds_since(start);
  // The memory of a daemon that has left the active state would not be comparable, so the run
  // fails instead of printing it.
  if (lifecycle.heartbeat() != 2) throw std::runtime_error("daemon is no longer active");
  const long loaded = wm::bench::vm_rss_kib(daemon.pid());

  const std::string socket = std::string(wm::plugin::kSocketFolder) + "bench-empty.sock";
  // The daemon is still running at this point, so the empty server needs a socket name and a port
  // of its own.
  wm::bench::Child empty({server_path, socket, "[::1]:4399"}, "/var/log/bench-empty-server.out");
  touch("unix:" + socket);
  touch("ipv6:[::1]:4399");
  const long minimal = wm::bench::vm_rss_kib(empty.pid());

  std::printf(
      "daemon_rss_vs_min_grpc: daemon %ld KiB idle after Activate, %ld KiB after %d routes "
      "vs minimal server %ld KiB = %.1fx / %.1fx\n",
      idle, loaded, count, minimal, static_cast<double>(idle) / minimal,
      static_cast<double>(loaded) / minimal);
  std::printf("daemon_rss_vs_min_grpc: %d AddRoute calls took %.1f s (%.0f/s)\n", count, adding,
              count / adding);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: daemon_memory <daemon> <empty_grpc_server> [routes]\n");
    return 2;
  }
  try {
    // The conversion sits inside the try block, so a count that is not a number ends with a
    // message and exit code 1.
    return bench(argv[1], argv[2], argc > 3 ? std::stoi(argv[3]) : 10000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_memory: %s\n", e.what());
    return 1;
  }
}
