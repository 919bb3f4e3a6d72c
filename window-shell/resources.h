#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace wm::shell {

// The file this process runs from (/proc/self/exe), links resolved.
Result<std::filesystem::path> executable_path();

// Where a program's resource files lie, given its executable: installed in "<prefix>/bin", the
// folder "<prefix>/lib/<app id>"; anywhere else (a build tree, an unpacked bundle), the folder
// that holds the executable.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable,
                                          std::string_view app_id);

// The running program's resource folder.
Result<std::filesystem::path> resource_folder(std::string_view app_id);

}  // namespace wm::shell
