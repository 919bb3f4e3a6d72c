/*
 * Builds the status item, acts on its menu clicks and brings it in line with a reported connection
 * status. create_tray also works without a surface and then fills in error texts, which
 * set_tray_menu replaces once there is one. update_connection_status keeps the last shown status
 * in env.current_status and compares each report with it under that object's mutex to decide on
 * the notification and the icon.
 */
#include "tray/tray_menu.h"

#include "desktop/json_log.h"
#include "desktop/platform.h"
#include "tray/identity.h"
#include "tray/notification.h"
#include "tray/translation.h"

namespace wm::tray {

using desktop::log_error;
using desktop::log_info;

namespace {

// These ids tie three places together: create_tray assigns them, set_item_label finds an item by
// them, and a menu click brings them back in event.id.
constexpr std::string_view kStatusItem = "connection_status";
constexpr std::string_view kLaunchItem = "launch_tessel_ui";
constexpr std::string_view kArchiveItem = "create_support_archive";
constexpr std::string_view kAboutItem = "show_about_window";

// Holds translation keys, not texts; get_translation turns them into words at each update.
struct StateTexts {
  std::string_view menu_line;
  // Empty for a state that raises no notification.
  std::string_view title;
  std::string_view body;
};

StateTexts state_texts(Status status) {
  switch (status) {
    case tessel::shared::Connected:
      return {"CONNECTED_STATUS", "CONNECTED_STATUS", "CONNECTED_BODY"};
    case tessel::shared::LimitedConnectivity:
      return {"LIMITED_CONNECTIVITY_STATUS", "LIMITED_CONNECTIVITY_STATUS",
              "LIMITED_CONNECTIVITY_BODY"};
    case tessel::shared::Connecting:
      return {"CONNECTING_STATUS", "", ""};
    // Takes NotConnected and also a value without a case of its own, so an unknown status shows as
    // not connected.
    default:
      return {"NOT_CONNECTED_STATUS", "NOT_CONNECTED_STATUS", "NOT_CONNECTED_BODY"};
  }
}

void update_tray_icon(Surface& surface, Status status) {
  log_info("update_tray_icon function called with current_status " +
           std::string(status_name(status)));
  surface.set_icon(std::string(state_icon(status)));
}

}  // namespace

std::string_view state_icon(Status status) {
  switch (status) {
    case tessel::shared::Connected:
      return "state-connected";
    case tessel::shared::LimitedConnectivity:
      return "state-limited-connectivity";
    case tessel::shared::Connecting:
      return "state-connecting";
    default:
      return "state-not-connected";
  }
}

std::string_view status_name(Status status) {
  switch (status) {
    case tessel::shared::Connected:
      return "Connected";
    case tessel::shared::LimitedConnectivity:
      return "LimitedConnectivity";
    case tessel::shared::Connecting:
      return "Connecting";
    default:
      return "NotConnected";
  }
}

shell::TrayConfig create_tray(const TrayEnv& env, std::vector<shell::TrayIcon> icons) {
  log_info("create_tray function called.");
  shell::TrayConfig tray;
  tray.id = std::string(kBundleId);
  tray.icons = std::move(icons);
  tray.icon = std::string(state_icon(tessel::shared::Connecting));
  // The last field marks a separator, so entries made here are plain ones; the separator is pushed
  // by hand below, without id or text.
  auto item = [&](std::string_view id, std::string_view key, bool enabled = true) {
    return shell::TrayItem{std::string(id), get_translation(env, key), enabled, false};
  };
  // Disabled because it only displays the status; system_tray_event_handler has no branch for its
  // id.
  tray.menu.push_back(item(kStatusItem, "CONNECTING_STATUS", false));
  tray.menu.push_back(shell::TrayItem{"", "", true, true});
  tray.menu.push_back(item(kLaunchItem, "LAUNCH_TESSEL_UI"));
  tray.menu.push_back(item(kArchiveItem, "CREATE_SUPPORT_ARCHIVE"));
  tray.menu.push_back(item(kAboutItem, "SHOW_ABOUT_WINDOW"));
  return tray;
}

Result<void> set_tray_menu(const TrayEnv& env) {
  log_info("set_tray_menu function called.");
  auto surface = env.surface();
  if (!surface) return fail("App handle is not initialized.");
  // The separator has no id and is left out. The status line goes back to the connecting text
  // whatever env.current_status holds, so a call after a status update hides that status until the
  // next report.
  const std::pair<std::string_view, std::string_view> titles[] = {
      {kStatusItem, "CONNECTING_STATUS"},
      {kAboutItem, "SHOW_ABOUT_WINDOW"},
      {kArchiveItem, "CREATE_SUPPORT_ARCHIVE"},
      {kLaunchItem, "LAUNCH_TESSEL_UI"},
  };
  for (const auto& [id, key] : titles) {
    surface->set_item_label(std::string(id), get_translation(env, key));
  }
  return {};
}

void system_tray_event_handler(const TrayEnv& env, const shell::TrayEvent& event) {
  log_info("system_tray_event_handler function called.");
  if (event.kind != shell::TrayEvent::Kind::kMenuClick) return;
  if (event.id == kLaunchItem) {
    (void)desktop::get_current_platform();
    if (auto surface = env.surface()) {
      if (auto launched = surface->launch(env.launch_command); !launched) {
        log_error("Failed to start the main window: " + launched.error().full());
      }
    }
  } else if (event.id == kArchiveItem) {
    // Calling an empty std::function throws, so the callbacks are tested first and a click on an
    // entry without one does nothing.
    if (env.create_support_archive) env.create_support_archive();
  } else if (event.id == kAboutItem) {
    if (env.show_about_window) env.show_about_window();
  }
}

void update_connection_status(const TrayEnv& env, Status status) {
  log_info("update_connection_status function called with current_status: " +
           std::string(status_name(status)) + ".");
  std::shared_ptr<Surface> surface;
  // Asks for the surface anew on each pass; the shared_ptr then keeps it alive for the rest of the
  // call.
  while (!(surface = env.surface())) {
    log_error(
        "Error updating connection status: \"App handle is not initialized, unable to update "
        "connection status.\"");
    log_info("Will retry update connection status in " +
             std::to_string(desktop::kRetryPause.count()) + " ms.");
    env.sleep(desktop::kRetryPause);
    // A stop ends the wait with nothing shown and env.current_status unchanged.
    if (desktop::stop_requested()) return;
  }
  const StateTexts texts = state_texts(status);
  // Stands outside the comparison below, so a repeated status still refreshes the line, for
  // example after a change of the system language.
  surface->set_item_label(std::string(kStatusItem), get_translation(env, texts.menu_line));
  {
    // Held across comparison, notification, icon and store, so two reports at once cannot mix: the
    // icon set last belongs to the status stored last.
    std::lock_guard lock(env.current_status->mutex);
    if (env.current_status->status != status) {
      if (!texts.title.empty()) {
        const std::string title = get_translation(env, texts.title);
        // A flapping shell must not stack up one bubble per change.
        display_notification(env, title, get_translation(env, texts.body), std::nullopt,
                             kStatusNotification);
      }
      update_tray_icon(*surface, status);
      // Stored last, so if a step above throws, the old status stays and the next report counts as
      // a change again.
      env.current_status->status = status;
    }
  }
  log_info("Connection status updated successfully.");
}

}  // namespace wm::tray
