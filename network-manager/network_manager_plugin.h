#pragma once

#include <functional>
#include <memory>
#include <string>

#include "network-manager/statemachine/shared_fsm.h"
#include "plugin-lib/plugin.h"

namespace wm::nm {

// What start-up builds and spawns; the daemon's main passes the built-in values, tests their own.
struct PluginSetup {
  std::string lifecycle_socket_path;
  // Makes the actions the machine runs (they own the route table and the shell clients).
  std::function<std::unique_ptr<PluginActions>()> make_actions;
  // Spawns the long-running tasks after the machine has started, while its lock is held.
  std::function<void(const SharedFsmHandle&)> spawn_tasks;
  Clock* clock = &steady_clock();
};

// The daemon's Plugin: creates the one state machine, starts it, and spawns the tasks that feed
// it while still holding its lock, so no input reaches it before start-up is complete.
class NetworkManagerPlugin final : public plugin::Plugin {
 public:
  explicit NetworkManagerPlugin(PluginSetup setup) : setup_(std::move(setup)) {}

  Result<> start_plugin() override;
  const SharedFsmHandle& fsm() const { return fsm_; }

 private:
  PluginSetup setup_;
  SharedFsmHandle fsm_;
};

}  // namespace wm::nm
