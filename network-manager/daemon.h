#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "network-manager/statemachine/plugin_actions.h"
#include "network-manager/statemachine/shared_fsm.h"

namespace wm::nm {

// The daemon's process entry: logging, clean-up, start-up, then waits for SIGTERM or SIGINT,
// which end the process with status 0 once both logs are written out. Returns only when
// start-up fails (exit status 1).
int run_daemon();

// The actions the shipped daemon runs, over the kernel's route table and the built-in sockets.
std::unique_ptr<PluginActions> make_daemon_actions();

// Spawns, in this order, the lifecycle server, the routes server, the route listener and the
// timer driver. A routes address that cannot be bound ends the process with status 1.
void spawn_daemon_tasks(const SharedFsmHandle& fsm, const std::string& lifecycle_socket);

// Raises the soft limit of open files to the hard limit; returns the new soft limit.
Result<uint64_t> raise_open_file_limit();

}  // namespace wm::nm
