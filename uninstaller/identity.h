/*
 * Fixed names of the uninstaller, used for its window, resource lookup and log folder.
 */
#pragma once

#include <string_view>

namespace wm::uninstaller {

inline constexpr std::string_view kAppId = "com.zarn.wendmereclient-uninstaller";
inline constexpr std::string_view kProductName = "Wendmere Client Uninstaller";
inline constexpr std::string_view kVersion = "1.0.0";

}  // namespace wm::uninstaller
