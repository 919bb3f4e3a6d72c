#pragma once

#include <memory>

#include "network-manager/statemachine/plugin_actions.h"

namespace wm::nm {

// The daemon's process entry, after the runtime exists: logging, clean-up, start-up, then waits
// forever. Returns only when start-up fails (exit status 1).
int run_daemon();

// The actions the shipped daemon runs.
std::unique_ptr<PluginActions> make_daemon_actions();

}  // namespace wm::nm
