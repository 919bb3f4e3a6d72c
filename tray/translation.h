#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tray/surface.h"

namespace wm::tray {

// Where the locale files lie: the resource folder + "_up_", else the working folder + ".."
// (a development layout), then the locale data folder. None without either folder.
std::optional<std::filesystem::path> locale_folder(const TrayEnv& env);

// The tray's text for `key` in the system language, read afresh: "" when the file lacks the key,
// "ERROR" before setup (nothing is read then) or when no file could be used.
std::string get_translation(const TrayEnv& env, std::string_view key);

}  // namespace wm::tray
