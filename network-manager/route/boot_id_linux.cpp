/*
 * Reads the kernel's boot id as one line, or an empty string on failure.
 */
#include <fstream>
#include <string>

#include "network-manager/route/route_table.h"

namespace wm::nm {

std::string kernel_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id)) return {};
  return id;
}

}  // namespace wm::nm
