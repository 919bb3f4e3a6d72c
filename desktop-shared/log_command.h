#pragma once

#include "desktop-shared/window-shell/dispatcher.h"

namespace wm::desktop {

// The page command "log_from_js" {level, message}: the line goes to the desktop log; a missing
// or non-text argument rejects the call and logs nothing.
void log_from_js_command(const shell::Invocation& call, shell::Responder reply);

}  // namespace wm::desktop
