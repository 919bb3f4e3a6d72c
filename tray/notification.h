#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tray/surface.h"

namespace wm::tray {

inline constexpr std::string_view kNotificationIcon = "../icons/icon_48x48.png";
inline constexpr int kNotificationAttempts = 3;
inline constexpr std::chrono::milliseconds kNotificationRetryPause{3000};

// The replace key of the connection-state notifications: each replaces the one before.
inline constexpr std::string_view kStatusNotification = "connection-status";

// Hands a notification to the desktop: up to three attempts 3 s apart while there is no
// application handle yet; then, given a file, reveals it in the file manager. One with a
// `replaces` key takes the place of the last one shown with it.
void display_notification(const TrayEnv& env, const std::string& title, const std::string& body,
                          const std::optional<std::string>& file, std::string_view replaces = {});

// The JSON body of a broker notification: {"title": .., "body": ..} (other members ignored) or
// ["title", "body"]; read strictly (a member given twice fails).
struct NotificationPayload {
  std::string title;
  std::string body;

  static Result<NotificationPayload> parse(std::string_view json);
};

}  // namespace wm::tray
