#pragma once

#include <string>
#include <string_view>

namespace wm::plugin {

// The root side's socket folder.
inline constexpr std::string_view kSocketFolder = "/Library/Application Support/Wendmere Client/";

// The socket folder + name, with no separator added.
std::string build_socket_path(std::string_view name);

}  // namespace wm::plugin
