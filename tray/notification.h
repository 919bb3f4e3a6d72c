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

// Hands a notification to the desktop: up to three attempts 3 s apart while there is no
// application handle yet; then, given a file, reveals it in the file manager.
void display_notification(const TrayEnv& env, const std::string& title, const std::string& body,
                          const std::optional<std::string>& file);

// The JSON body of a broker notification: {"title": .., "body": ..} (other members ignored) or
// ["title", "body"]; read strictly (a member given twice fails).
struct NotificationPayload {
  std::string title;
  std::string body;

  static Result<NotificationPayload> parse(std::string_view json);
};

}  // namespace wm::tray
