#pragma once

#include "window-shell/dispatcher.h"
#include "window-shell/window_shell.h"

namespace wm::desktop {

// The page command "log_from_js" {level, message}: the line goes to the desktop log; a missing
// or non-text argument rejects the call and logs nothing.
void log_from_js_command(const shell::Invocation& call, shell::Responder reply);

// The window shell's own lines, into the desktop log at their levels.
shell::LogSink shell_log_sink();

}  // namespace wm::desktop
