// Store and restore of a 10,000-route table by the plugin's actions (activation lists the kernel
// table and stores it in the shell; deactivation retrieves it and adds back what is missing),
// against the `ip` tool doing the same kernel work: dump the table, then add the routes back
// with one `ip -batch`.
//
//   store_restore [routes]        (as root, inside tests/nsrun.sh)
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "network-manager/statemachine/plugin_fsm.h"
#include "plugin-lib/logging.h"

namespace {

using wm::bench::Clock;
using wm::bench::seconds_since;

class NoOsSettings final : public wm::nm::OsSettingsApi {
 public:
  wm::Result<> enable_ipv6_resolution() override { return {}; }
  wm::Result<> disable_ipv6_resolution() override { return {}; }
};

// A machine over the daemon's actions, the kernel table and a shell in `folder`.
std::unique_ptr<wm::nm::PluginFsm> make_machine(const std::string& folder) {
  auto table = wm::nm::RouteTable::default_table();
  if (!table) throw std::runtime_error(table.error().full());
  wm::nm::NetworkManagerActionsDeps deps;
  deps.route_table = std::move(*table);
  deps.storage = std::make_unique<wm::nm::client::StorageClient>(folder);
  deps.auth = {folder, std::chrono::milliseconds(1), 3};
  deps.os_settings = std::make_unique<NoOsSettings>();
  deps.launch_broker = [](wm::nm::BrokerTokenSource, std::stop_token) {};
  deps.terminate = [](int) {};
  return std::make_unique<wm::nm::PluginFsm>(
      wm::nm::PluginFsmContext{}, std::make_unique<wm::nm::NetworkManagerActions>(std::move(deps)),
      wm::nm::steady_clock());
}

void dispatch(wm::nm::PluginFsm& fsm, wm::nm::FsmInput input, const std::string& expect) {
  if (!fsm.dispatch_and_drain(std::move(input)) || fsm.current_states_text() != expect) {
    throw std::runtime_error("machine is in " + fsm.current_states_text() + ", not " + expect);
  }
}

struct Cycle {
  double store = 0;
  double restore = 0;
};

// Activation then deactivation, with `between` run while active; the seconds of each.
template <class F>
Cycle activate_and_deactivate(const std::string& folder, F&& between) {
  auto fsm = make_machine(folder);
  dispatch(*fsm, wm::nm::StartInput{}, "[Launched]");
  dispatch(*fsm, wm::nm::InitializeRequest{}, "[Initialized]");
  Cycle cycle;
  auto start = Clock::now();
  dispatch(*fsm, wm::nm::ActivateRequest{}, "[Active]");
  cycle.store = seconds_since(start);
  between();
  start = Clock::now();
  dispatch(*fsm, wm::nm::DeactivateRequest{}, "[Inactive]");
  cycle.restore = seconds_since(start);
  return cycle;
}

int bench(int count) {
  wm::bench::set_up_veth();
  char folder_template[] = "/tmp/bench-store-XXXXXX";
  const std::string folder = std::string(::mkdtemp(folder_template)) + "/";
  // The daemon logs every route it adds back; so does this run, to files as the daemon does.
  auto logs = wm::plugin::install_log_pipeline("/var/log/bench-store-restore/");
  if (!logs) throw std::runtime_error(logs.error().full());
  wm::bench::InProcessShell shell(folder);

  std::vector<std::string> adds, deletes;
  for (int i = 0; i < count; ++i) {
    const std::string cidr =
        "10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
    adds.push_back("route add " + cidr + " via " + wm::bench::kGateway + " dev veth0");
    deletes.push_back("route del " + cidr + " dev veth0");
  }

  // The fixed cost of activation and deactivation: token, records, a near-empty table.
  const Cycle empty = activate_and_deactivate(folder, [] {});

  auto start = Clock::now();
  wm::bench::ip_batch(adds);
  const double ip_add = seconds_since(start);
  const size_t full = wm::bench::kernel_route_count();

  double ip_dump = 0;
  const Cycle cycle = activate_and_deactivate(folder, [&] {
    start = Clock::now();
    (void)wm::bench::capture("ip -j route show table main");
    ip_dump = seconds_since(start);
    wm::bench::ip_batch(deletes);
  });
  if (wm::bench::kernel_route_count() != full) {
    throw std::runtime_error("restore left " + std::to_string(wm::bench::kernel_route_count()) +
                             " routes, not " + std::to_string(full));
  }
  logs->flush(std::chrono::seconds(10));
  std::filesystem::remove_all(folder);

  const double actions = cycle.store + cycle.restore;
  const double ip = ip_dump + ip_add;
  std::printf(
      "store_restore_%d: actions %.0f ms (store %.0f + restore %.0f) vs ip %.0f ms "
      "(dump %.0f + batch add %.0f) = %.1fx slower\n",
      count, actions * 1e3, cycle.store * 1e3, cycle.restore * 1e3, ip * 1e3, ip_dump * 1e3,
      ip_add * 1e3, actions / ip);
  std::printf("store_restore_%d: fixed cost with an empty table: store %.0f ms, restore %.0f ms\n",
              count, empty.store * 1e3, empty.restore * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc > 1 ? std::stoi(argv[1]) : 10000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_restore: %s\n", e.what());
    return 1;
  }
}
