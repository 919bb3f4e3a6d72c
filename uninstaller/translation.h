#pragma once

#include <string>
#include <string_view>

#include "uninstaller/host.h"

namespace wm::uninstaller {

// The locale files, below the resource folder.
inline constexpr std::string_view kLocaleFolder = "resources/locales";
// Their group of the uninstaller's texts.
inline constexpr std::string_view kTextGroup = "Uninstaller";

// The text of `key` in the locale file of the system locale ("en-US" when there is none). Reads
// the file on every call. Any failure is logged and gives "ERROR", a missing key too.
std::string get_translation(const Host& host, std::string_view key);

}  // namespace wm::uninstaller
