#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "window-shell/window_shell.h"

namespace wm::tray {

void hide_about_tessel_window(const shell::AppHandle& app);
void show_about_tessel_window(const shell::AppHandle& app);

// What the close hook asks of the application.
struct CloseHookOps {
  std::function<std::vector<std::string>()> window_labels;
  std::function<Result<void>(const std::string&)> hide_window;
};

// Every window's event hook: the last window's close is turned into a hide, so the tray never
// ends for want of a window. The error is the hide's.
Result<void> prevent_quit_on_close_window(shell::WindowEvent& event, const CloseHookOps& ops);
// The same over the running application, as the App's hook (the error is dropped).
void prevent_quit_on_close_window(shell::AppHandle app, shell::WindowEvent& event);

}  // namespace wm::tray
