#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tray/surface.h"
#include "window-shell/window_shell.h"

namespace wm::tray {

// The status-bar icons, by state; compiled in.
std::string_view state_icon(Status status);
// The state's name in log lines: "NotConnected", "Connected", ...
std::string_view status_name(Status status);

// The status item: the Connecting icon and the five entries, titled by get_translation (which
// gives "ERROR" before setup; set_tray_menu puts the real titles in). `icons` are the pictures
// by their names.
shell::TrayConfig create_tray(const TrayEnv& env, std::vector<shell::TrayIcon> icons);

// Puts the menu titles in the system language; fails before setup stored the handle.
Result<void> set_tray_menu(const TrayEnv& env);

// Every status-bar event; only menu clicks do anything.
void system_tray_event_handler(const TrayEnv& env, const shell::TrayEvent& event);

// Shows a reported state: the menu line every time; on a change the notification (not for
// Connecting) and the icon. Waits 1 s at a time until the application handle is there.
void update_connection_status(const TrayEnv& env, Status status);

}  // namespace wm::tray
