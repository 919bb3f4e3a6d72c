#pragma once

#include <vector>

#include "tray/surface.h"
#include "tray/tmb_stream.h"
#include "window-shell/window_shell.h"

namespace wm::tray {

// What the broker stream borrows from the tray in `env`: the tray's token slot and interceptor,
// the notification payload reader and display_notification.
TmbHost broker_host(TrayEnv& env);

// INSTANCE of the broker stream: the process's, over the tray's token, notifications and clock.
TmbStreamManager& tmb_stream_manager();

// The program as the window shell runs it: identity, the hidden about window, the status item
// (with `icons`, the state pictures by name) and the page.
shell::AppConfig app_config(shell::AssetTable page, std::vector<shell::TrayIcon> icons);

// The setup hook: accessory program, about window hidden, handle stored, menu titles, the
// stream tasks started.
void perform_setup(shell::AppHandle handle);

// The program: the log under the user's home, then the window shell's loop until it is ended
// from outside.
[[noreturn]] void run(const char* argv0, shell::AssetTable page, shell::AssetTable icons);

}  // namespace wm::tray
