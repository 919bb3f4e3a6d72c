// One AddRoute through the running daemon's Routes service against the sum of what it cannot do
// without, measured in turn in the same loop: one netlink add, the owner record's read and write
// on the shell's storage, and the IPv6 check's two tool runs (`scutil --dns | grep`).
//
//   add_route_parts <daemon> [seconds]        (as root, inside tests/nsrun.sh)
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "contracts/routes_client.h"
#include "contracts/tessel_shell.grpc.pb.h"
#include "network-manager/os/settings/command_runner.h"
#include "network-manager/route/route_table.h"
#include "plugin-lib/filesystem.h"

namespace {

using wm::bench::Clock;
using wm::bench::seconds_since;

// Host routes 10.78.x.y for the daemon and 10.79.x.y for the netlink part, reused in turn.
std::string host(int net, int i) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 256 % 4) + "." +
         std::to_string(i % 256);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timed(F&& step) {
  const auto start = Clock::now();
  step();
  return seconds_since(start) * 1000.0;
}

void check(const grpc::Status& status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.error_message());
}

int bench(const std::string& daemon_path, double seconds) {
  wm::bench::set_up_veth();
  const std::string folder(wm::plugin::kSocketFolder);
  wm::bench::InProcessShell shell{folder};
  wm::bench::Child daemon({daemon_path}, "/var/log/bench-add-route-parts-daemon.out");
  wm::bench::Lifecycle lifecycle(wm::bench::lifecycle_socket_path());
  lifecycle.initialize();
  lifecycle.activate();

  auto client = wm::contracts::RoutesClient::connect("http://[::1]:4322");
  if (!client) throw std::runtime_error(client.error().full());
  auto add = [&](const std::string& cidr) { wm::bench::add_route(*client, cidr); };
  auto del = [&](const std::string& cidr) { wm::bench::delete_route(*client, cidr); };
  // A route the caller keeps throughout: its record never empties, so no AddRoute below pays
  // for joining the list of owners.
  add("10.78.200.0/24");

  auto table = wm::nm::RouteTable::default_table();
  if (!table) throw std::runtime_error(table.error().full());
  auto channel = grpc::CreateChannel("unix:" + folder + "wendmereclient-shell.sock",
                                     grpc::InsecureChannelCredentials());
  auto storage = tessel::shell::StorageService::NewStub(channel);
  // Storage calls carry a token of the shell's, as the daemon's do.
  std::string bearer;
  {
    grpc::ClientContext context;
    tessel::shell::PluginTokenRequest request;
    request.set_plugin_id("com.zarn.nm");
    request.set_plugin_name("bench");
    tessel::shell::PluginTokenResponse token;
    check(tessel::shell::AuthService::NewStub(channel)->GetPluginToken(&context, request, &token),
          "GetPluginToken");
    bearer = "Bearer " + token.plugin_auth_token();
  }
  const std::string owner_key = "NM-route-owner-parts";
  const std::string tools = (std::filesystem::path(daemon_path).parent_path() / "libexec").string();
  auto runner = wm::nm::make_spawn_command_runner(wm::nm::child_search_path(tools));

  auto netlink_add = [&](int i) {
    wm::nm::Route route{*wm::nm::IpAddress::parse(host(79, i)), 32,
                        wm::nm::IpAddress::parse(wm::bench::kGateway), std::nullopt};
    const double ms = timed([&] {
      if (auto added = (*table)->add(route); !added) throw std::runtime_error(added.error().full());
    });
    (void)(*table)->remove(route);
    return ms;
  };
  auto store = [&](const std::string& payload) {
    grpc::ClientContext context;
    context.AddMetadata("authorization", bearer);
    tessel::shell::StoreDataRequest write;
    write.set_key(owner_key);
    write.set_payload(payload);
    tessel::shell::StoreDataResponse stored;
    check(storage->StoreData(&context, write, &stored), "StoreData");
  };
  // The record exists, as the caller's does in the daemon's steady state.
  store("{}");
  auto storage_round_trips = [&](int i) {
    return timed([&] {
      grpc::ClientContext read_context;
      read_context.AddMetadata("authorization", bearer);
      tessel::shell::RetrieveDataRequest read;
      read.set_key(owner_key);
      tessel::shell::RetrieveDataResponse record;
      check(storage->RetrieveData(&read_context, read, &record), "RetrieveData");
      store(R"({")" + host(78, i) + R"(":{"destination":")" + host(78, i) +
            R"(","netmask":32,"device":"veth0","gateway":"192.0.2.1","caller_id":"bench"}})");
    });
  };
  auto tool_runs = [&] {
    return timed([&] {
      auto ran = runner->run_piped({"scutil", {"--dns"}}, {"grep", {"AAAA records"}});
      if (!ran) throw std::runtime_error(ran.error().full());
    });
  };

  for (int i = 0; i < 20; ++i) {
    add(host(78, i) + "/32");
    del(host(78, i) + "/32");
  }
  std::vector<double> whole, netlink, stored, ran;
  const auto start = Clock::now();
  for (int i = 0; seconds_since(start) < seconds; ++i) {
    const std::string cidr = host(78, i % 1000) + "/32";
    whole.push_back(timed([&] { add(cidr); }));
    del(cidr);
    netlink.push_back(netlink_add(i % 1000));
    stored.push_back(storage_round_trips(i % 1000));
    ran.push_back(tool_runs());
  }
  if (lifecycle.heartbeat() != 2) throw std::runtime_error("daemon is no longer active");

  const double parts = median(netlink) + median(stored) + median(ran);
  std::printf(
      "add_route_vs_parts: AddRoute %.2f ms vs parts %.2f ms (netlink add %.2f, storage read + "
      "write %.2f, scutil | grep %.2f; medians of %zu) = %.2fx\n",
      median(whole), parts, median(netlink), median(stored), median(ran), whole.size(),
      median(whole) / parts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: add_route_parts <daemon> [seconds]\n");
    return 2;
  }
  try {
    return bench(argv[1], argc > 2 ? std::stod(argv[2]) : 5.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "add_route_parts: %s\n", e.what());
    return 1;
  }
}
