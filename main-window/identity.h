#pragma once

#include <string_view>

namespace wm::main_window {

// The product name: also the window title and the application menu's title.
inline constexpr std::string_view kProductName = "Wendmere Client";
inline constexpr std::string_view kVersion = "1.0.2";
// The log subfolder, every log line's "plugin-id" and the application id.
inline constexpr std::string_view kBundleId = "com.zarn.wendmereclient-ui";
// The shell-side identity of the program, and its deep-link identifier.
inline constexpr std::string_view kPluginId = "com.zarn.tessel-app";
// Build marker of the release; nothing reads it.
inline constexpr std::string_view kBuildMarker = "1.0.810.0";
// How log lines about received responses name this client.
inline constexpr std::string_view kClientLabel = "MainUI";

}  // namespace wm::main_window
