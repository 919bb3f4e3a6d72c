#pragma once

#include <memory>

#include "common/result.h"
#include "uninstaller/host.h"
#include "uninstaller/removal.h"
#include "window-shell/window_shell.h"

namespace wm::uninstaller {

// The program as the window shell runs it: one blank 1x1 window "main" with the page. Fails
// when the page has no "/index.html".
Result<shell::AppConfig> app_config(shell::AssetTable page);

// Logs the close and ends the program with status 0.
void close_application(const Host& host);

// Shows the confirmation dialog and returns; its answer is handled on the dialog's wait thread:
// confirmed, the removal runs there; otherwise, or after a failed removal, the program ends.
void trigger_uninstall(const std::shared_ptr<const Host>& host, const RemovalSettings& settings);

// The page's two commands, "trigger_uninstall" and "close_application", on the host the setup
// hook makes; other command names get no answer.
void add_commands(shell::App& app, const RemovalSettings& settings);

// The host over the window shell's handle.
std::shared_ptr<const Host> shell_host(shell::AppHandle handle);

}  // namespace wm::uninstaller
