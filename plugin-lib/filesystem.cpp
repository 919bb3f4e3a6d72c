#include "plugin-lib/filesystem.h"

namespace wm::plugin {

std::string build_socket_path(std::string_view name) {
  return std::string(kSocketFolder) + std::string(name);
}

}  // namespace wm::plugin
