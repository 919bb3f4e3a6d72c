#include "network-manager/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "network-manager/broker/tmb.h"
#include "network-manager/network_manager_plugin.h"
#include "network-manager/os/settings/command_runner.h"
#include "network-manager/os/settings/os_settings.h"
#include "network-manager/route/route_change_listener.h"
#include "network-manager/route/route_table.h"
#include "network-manager/server/drive_timer_events.h"
#include "network-manager/server/lifecycle.h"
#include "network-manager/server/route_listener.h"
#include "network-manager/server/routes.h"
#include "network-manager/statemachine/actions/network_manager_actions.h"
#include "plugin-lib/filesystem.h"
#include "plugin-lib/log_cleanup.h"
#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {

constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager";
// Folders and files the daemon creates are readable by all and writable by root alone, whatever
// umask it was started with.
constexpr mode_t kDaemonUmask = 022;

// How long the exit paths wait for the log writers, so the last records reach the files.
constexpr std::chrono::milliseconds kExitFlushTimeout{2000};

// The signals a service manager or a terminal stops the daemon with.
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Takes the first stop signal, writes out both logs and ends the process with status 0, as a
// service manager expects. As at the machine's own end, no task is stopped or waited for.
[[noreturn]] void exit_on_stop_signal(const sigset_t& signals) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  WM_LOG(kInfo, kTarget,
         std::string("Received ") + (received == SIGTERM ? "SIGTERM" : "SIGINT") + ".");
  WM_LOG(kInfo, kTarget, "Terminating...");
  plugin::flush_logs(kExitFlushTimeout);
  ::_exit(0);
}

// Detached for the life of the process: nobody waits for a task or reads its result.
template <class F>
void spawn_task(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

// There is no plugin without a routing handle. Other threads may already serve, so the process
// ends without running destructors under them.
template <class T>
std::unique_ptr<T> route_handle_or_exit(Result<std::unique_ptr<T>> handle) {
  if (!handle) {
    std::cerr << kRouteTableInitFailure << " " << handle.error().full() << std::endl;
    plugin::flush_logs(kExitFlushTimeout);
    std::_Exit(101);
  }
  return std::move(*handle);
}

// The product's own tools come first on the search path its children get: installed, in the
// package's libexec folder; in a build tree, in "libexec" beside the daemon.
std::string tool_search_path() {
  auto folder = daemon_tool_folder({WM_INSTALLED_TOOL_FOLDER, "libexec"});
  return child_search_path(folder ? *folder : std::string());
}

}  // namespace

std::unique_ptr<PluginActions> make_daemon_actions() {
  NetworkManagerActionsDeps deps;
  deps.route_table = route_handle_or_exit(RouteTable::default_table());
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
  // Bound here, so that a port held by someone else ends the start rather than leaving a plugin
  // without its Routes service, whose clients would reach that other program.
  auto routes_listener = bind_routes_server(routes_address());
  if (!routes_listener) {
    const std::string text = "Failed to bind the routes server to " + routes_address() + ": " +
                             routes_listener.error().message();
    WM_LOG(kError, kRoutesLogTarget, text);
    std::cerr << "Error: " << text << std::endl;
    plugin::flush_logs(kExitFlushTimeout);
    // The lifecycle server already runs: end without running destructors under it.
    std::_Exit(1);
  }
  spawn_task([fsm, listener = std::make_shared<UniqueFd>(std::move(*routes_listener))] {
    (void)serve_routes(fsm, std::move(*listener));
  });
  spawn_task([fsm, listener = std::shared_ptr<RouteChangeListener>(
                       route_handle_or_exit(RouteChangeListener::start_default()))] {
    run_route_listener(fsm, *listener);
  });
  spawn_task([fsm] { drive_timer_events(fsm, std::stop_token{}, steady_clock()); });
}

Result<uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

int run_daemon() {
  // Blocked before any thread starts, so every thread inherits the mask and only the wait at
  // the end takes the signal; one that comes during start-up waits for it.
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ::umask(kDaemonUmask);
  // Every connection holds a descriptor; the soft limit is often far below what root may have.
  auto files = raise_open_file_limit();
  const std::string folder = plugin::build_log_folder_path("NetworkManager");
  auto logs = plugin::install_log_pipeline(folder);
  if (!logs) {
    std::cerr << "initializing rolling file appender failed: " << logs.error().message()
              << std::endl;
    std::exit(101);
  }
  auto cleanup = plugin::spawn_log_cleanup(folder);
  if (!files) {
    WM_LOG(kWarn, kTarget, "Failed to raise the limit of open files: " + files.error().message());
  }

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
  exit_on_stop_signal(signals);
}

}  // namespace wm::nm
