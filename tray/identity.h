#pragma once

#include <string_view>

namespace wm::tray {

inline constexpr std::string_view kProductName = "Wendmere Client Tray";
inline constexpr std::string_view kVersion = "1.0.2";
// The log subfolder, every log line's "plugin-id", the application id and the notifications'
// sender.
inline constexpr std::string_view kBundleId = "com.zarn.wendmereclient-tray";
// The shell-side identity of the program.
inline constexpr std::string_view kPluginId = "com.zarn.tessel-tray";
// The label of the one window, the about window.
inline constexpr std::string_view kAboutWindow = "AboutTessel";
// The locale files' group of this program's texts.
inline constexpr std::string_view kTextGroup = "Tray";
// How log lines about received responses name this client.
inline constexpr std::string_view kClientLabel = "TrayUI";

}  // namespace wm::tray
