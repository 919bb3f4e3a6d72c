#include "network-manager/daemon.h"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "network-manager/network_manager_plugin.h"
#include "network-manager/server/drive_timer_events.h"
#include "network-manager/server/lifecycle.h"
#include "plugin-lib/filesystem.h"
#include "plugin-lib/log_cleanup.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

// How long the exit path waits for the log writers, so "Terminating..." reaches the files.
constexpr std::chrono::milliseconds kExitFlushTimeout{2000};

class DaemonActions final : public PluginActions {
 public:
  Result<> refresh_plugin_token(ActionContext&) override { return {}; }
  Result<> store_route_table(ActionContext&) override { return {}; }
  Result<> start_tmb_server(ActionContext&) override { return {}; }
  Result<> add_route(ActionContext&, const AddRouteRequest&) override { return {}; }
  Result<> enable_ipv6_resolution(ActionContext&, const AddRouteRequest&) override { return {}; }
  Result<> delete_route(ActionContext&, const DeleteRouteRequest&) override { return {}; }
  Result<> process_route_change(ActionContext&, const RouteChange&) override { return {}; }
  Result<> stop_tmb_server(ActionContext&) override { return {}; }
  Result<> restore_route_table(ActionContext&) override { return {}; }
  Result<> disable_ipv6_resolution(ActionContext&) override { return {}; }
  void terminate_process(int status) override {
    plugin::flush_logs(kExitFlushTimeout);
    // At once: no task is stopped or waited for.
    ::_exit(status);
  }
};

// Detached for the life of the process: nobody waits for a task or reads its result.
template <class F>
void spawn_task(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

}  // namespace

std::unique_ptr<PluginActions> make_daemon_actions() { return std::make_unique<DaemonActions>(); }

int run_daemon() {
  const std::string folder = plugin::build_log_folder_path("NetworkManager");
  auto logs = plugin::install_log_pipeline(folder);
  if (!logs) {
    std::cerr << "initializing rolling file appender failed: " << logs.error().message()
              << std::endl;
    std::exit(101);
  }
  auto cleanup = plugin::spawn_log_cleanup(folder);

  static SteadyClock clock;
  PluginSetup setup;
  setup.lifecycle_socket_path = plugin::build_socket_path(kLifecycleSocketName);
  setup.clock = &clock;
  setup.make_actions = make_daemon_actions;
  setup.spawn_tasks = [socket = setup.lifecycle_socket_path](const SharedFsmHandle& fsm) {
    spawn_task([fsm, socket] { (void)run_lifecycle_server(fsm, socket); });
    spawn_task([fsm] { drive_timer_events(fsm, std::stop_token{}); });
  };

  NetworkManagerPlugin plugin(std::move(setup));
  if (auto started = plugin.start_plugin(); !started) {
    logs->flush(kExitFlushTimeout);
    std::cerr << "Error: " << started.error().message() << std::endl;
    return 1;
  }
  for (;;) ::pause();
}

}  // namespace wm::nm
