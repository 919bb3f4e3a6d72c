/*
 * Creates the state machine, feeds it the start input and only then spawns the tasks, so a failed
 * start returns with none running.
 */
#include "network-manager/network_manager_plugin.h"

#include "plugin-lib/logging.h"

namespace wm::nm {
namespace {
constexpr std::string_view kTarget = "vosk_qmx_plugin_network_manager";
}

Result<> NetworkManagerPlugin::start_plugin() {
  WM_LOG(kInfo, kTarget, "Starting QmxPlugin-NetworkManager");
  WM_LOG(kTrace, kTarget, "Creating state machine...");
  fsm_ = SharedFsm::make(PluginFsmContext{}, setup_.make_actions(), *setup_.clock);

  auto lock = fsm_->lock();
  if (auto started = lock->dispatch_event(FsmInput{StartInput{}}); !started) {
    return fail("Failed to start state machine: " +
                std::string(dispatch_error_text(started.error())));
  }
  WM_LOG(kTrace, kTarget, "Starting servers...");
  // Runs under the lock, so it must not wait for a task that needs the machine.
  setup_.spawn_tasks(fsm_);
  WM_LOG(kDebug, kTarget, "Plugin initialization complete.");
  return {};
}

}  // namespace wm::nm
