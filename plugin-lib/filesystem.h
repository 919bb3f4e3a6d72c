#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wm::plugin {

// The root side's socket folder.
inline constexpr std::string_view kSocketFolder = "/Library/Application Support/Wendmere Client/";

// The socket folder + name, with no separator added.
std::string build_socket_path(std::string_view name);

// Creates `folder` and its missing parents with `mode` (an existing folder is fine), so that the
// umask a process inherits never opens them to other users.
Result<> create_folders(const std::filesystem::path& folder, mode_t mode = 0755);

}  // namespace wm::plugin
