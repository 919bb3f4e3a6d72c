/*
 * Shows desktop notifications through the surface the given environment supplies, and turns a
 * broker's JSON into a title and a body. Displaying is a blocking loop of try, log and pause; the
 * reveal in the file manager follows only after a try has succeeded. How a display went is told to
 * the log, not to the caller.
 */
#include "tray/notification.h"

#include "common/strict_json.h"
#include "common/text_form.h"
#include "desktop/json_log.h"
#include "desktop/platform.h"
#include "tray/identity.h"

namespace wm::tray {

using desktop::log_error;
using desktop::log_info;

void display_notification(const TrayEnv& env, const std::string& title, const std::string& body,
                          const std::optional<std::string>& file, std::string_view replaces) {
  log_info("display_notification function called with title " + title + ", body " + body +
           ", and filepath " + (file ? "Some(" + wm::quoted(*file) + ")" : std::string("None")) +
           ".");
  for (int failures = 0;;) {
    // Stands as the error while there is no surface; otherwise the result of notify replaces it.
    // Asking for the surface in each round picks up one that appears during a pause.
    Result<void> shown = fail("App handle is not initialized.");
    if (auto surface = env.surface()) {
      shown = surface->notify({std::string(kBundleId), title, body, std::string(kNotificationIcon),
                               std::string(replaces)});
    }
    if (shown) break;
    log_error("Error displaying notification: " + wm::quoted(shown.error().full()));
    // With 3 attempts, failures 1 and 2 each pause 3000 ms and the third returns, about 6 s of
    // pauses in all.
    if (++failures == kNotificationAttempts) {
      log_error("ERROR: Display notification failed " + std::to_string(kNotificationAttempts) +
                " times, giving up.");
      return;
    }
    log_info("Retry " + std::to_string(failures) + " to display notification in " +
             std::to_string(kNotificationRetryPause.count()) + " ms.");
    env.sleep(kNotificationRetryPause);
  }
  if (file) {
    (void)desktop::get_current_platform();
    log_info("Opening file: " + *file);
    // The file manager is asked over D-Bus with the path as data: no path can change a command.
    if (auto surface = env.surface(); surface && !surface->reveal(*file)) {
      log_error("Failed to open file in Finder");
    }
  }
  log_info("Notification displayed successfully.");
}

Result<NotificationPayload> NotificationPayload::parse(std::string_view json) {
  auto value = json::parse(json);
  if (!value) return fail(value.error());
  json::Fields fields(*value, "NotificationPayload", {"title", "body"});
  NotificationPayload payload{fields.string("title"), fields.string("body")};
  // The two reads above report their failure here, so the payload must not be handed out before
  // this check.
  if (auto done = fields.finish(); !done) return fail(done.error());
  return payload;
}

}  // namespace wm::tray
