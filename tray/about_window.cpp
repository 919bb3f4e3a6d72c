/*
 * Shows and hides the about window and keeps the application's last window from closing. The
 * hook's logic works through CloseHookOps, and the overload taking an AppHandle binds those
 * operations to the running application.
 */
#include "tray/about_window.h"

#include "desktop/json_log.h"
#include "tray/identity.h"

namespace wm::tray {

using desktop::log_info;

void hide_about_tessel_window(const shell::AppHandle& app) {
  log_info("hide_about_tessel_window function called.");
  // The window exists for the whole run.
  (void)app.hide_window(std::string(kAboutWindow));
}

void show_about_tessel_window(const shell::AppHandle& app) {
  log_info("show_about_tessel_window function called.");
  (void)app.show_window(std::string(kAboutWindow));
  (void)app.focus_window(std::string(kAboutWindow));
}

Result<void> prevent_quit_on_close_window(shell::WindowEvent& event, const CloseHookOps& ops) {
  log_info("prevent_quit_on_close_window function called.");
  if (event.kind() != shell::WindowEvent::Kind::kCloseRequested) return {};
  // With two labels the close goes ahead; with one it becomes a hide.
  if (ops.window_labels().size() > 1) return {};
  log_info("It is the last window, preventing close.");
  // Comes before the hide, so the window stays open even when hiding it fails.
  event.prevent_close();
  return ops.hide_window(event.label());
}

void prevent_quit_on_close_window(shell::AppHandle app, shell::WindowEvent& event) {
  (void)prevent_quit_on_close_window(
      event, {[&] { return app.window_labels(); },
              [&](const std::string& label) { return app.hide_window(label); }});
}

}  // namespace wm::tray
