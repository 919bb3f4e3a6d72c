#include "network-manager/daemon.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "network-manager/network_manager_plugin.h"
#include "network-manager/os/settings/command_runner.h"
#include "network-manager/os/settings/os_settings.h"
#include "network-manager/route/route_table.h"
#include "network-manager/server/drive_timer_events.h"
#include "network-manager/server/lifecycle.h"
#include "network-manager/server/route_listener.h"
#include "network-manager/server/routes.h"
#include "network-manager/server/tmb.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/filesystem.h"
#include "plugin-lib/log_cleanup.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// How long the exit paths wait for the log writers, so the last records reach the files.
constexpr std::chrono::milliseconds kExitFlushTimeout{2000};

// Detached for the life of the process: nobody waits for a task or reads its result.
template <class F>
void spawn_task(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

// There is no plugin without a routing handle. Other threads may already serve, so the process
// ends without running destructors under them.
std::unique_ptr<RouteTable> route_table_or_exit() {
  auto table = RouteTable::default_table();
  if (!table) {
    std::cerr << kRouteTableInitFailure << " " << table.error().full() << std::endl;
    plugin::flush_logs(kExitFlushTimeout);
    std::_Exit(101);
  }
  return std::move(*table);
}

// The product's own tools come first on the search path its children get.
std::string tool_search_path() {
  auto folder = daemon_tool_folder();
  return child_search_path(folder ? *folder : std::string());
}

}  // namespace

std::unique_ptr<PluginActions> make_daemon_actions() {
  NetworkManagerActionsDeps deps;
  deps.route_table = route_table_or_exit();
  deps.os_settings = std::make_unique<OsSettings>(tool_search_path());
  deps.launch_broker = server::make_broker_launcher(std::make_shared<server::TmbServerSlot>());
  deps.terminate = [](int status) {
    plugin::flush_logs(kExitFlushTimeout);
    // At once: no task is stopped or waited for.
    ::_exit(status);
  };
  return std::make_unique<NetworkManagerActions>(std::move(deps));
}

void spawn_daemon_tasks(const SharedFsmHandle& fsm, const std::string& lifecycle_socket) {
  spawn_task([fsm, lifecycle_socket] { (void)run_lifecycle_server(fsm, lifecycle_socket); });
  spawn_task([fsm] { (void)run_routes_server(fsm, routes_address()); });
  spawn_task([fsm, table = std::shared_ptr<RouteTable>(route_table_or_exit())] {
    run_route_listener(fsm, *table);
  });
  spawn_task([fsm] { drive_timer_events(fsm, std::stop_token{}); });
}

int run_daemon() {
  const std::string folder = plugin::build_log_folder_path("NetworkManager");
  auto logs = plugin::install_log_pipeline(folder);
  if (!logs) {
    std::cerr << "initializing rolling file appender failed: " << logs.error().message()
              << std::endl;
    std::exit(101);
  }
  auto cleanup = plugin::spawn_log_cleanup(folder);

  PluginSetup setup;
  setup.lifecycle_socket_path = plugin::build_socket_path(kLifecycleSocketName);
  setup.clock = &steady_clock();
  setup.make_actions = make_daemon_actions;
  setup.spawn_tasks = [socket = setup.lifecycle_socket_path](const SharedFsmHandle& fsm) {
    spawn_daemon_tasks(fsm, socket);
  };

  NetworkManagerPlugin plugin(std::move(setup));
  if (auto started = plugin.start_plugin(); !started) {
    std::cerr << "Error: " << started.error().message() << std::endl;
    return 1;
  }
  for (;;) ::pause();
}

}  // namespace wm::nm
