#pragma once

#include <optional>

#include "window-shell/window_shell.h"

namespace wm::desktop {

// The process-wide application handle: empty until the setup hook stores it, never emptied.
void initialize_app_handle(shell::AppHandle handle);

// A copy of the stored handle, or none before setup.
std::optional<shell::AppHandle> get_app_handle();

}  // namespace wm::desktop
