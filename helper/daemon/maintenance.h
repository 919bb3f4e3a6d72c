#pragma once

#include <cstdint>
#include <string>

namespace wm::helper {

// Where the daemon's files live; the shipped daemon uses the built-in paths.
struct DaemonPaths {
  std::string out_log, out_log_old, err_log, err_log_old;
  std::string plist, helper_file, fix_dns_script;
  static DaemonPaths builtin();
};

void rotateFile(const std::string& log_path, const std::string& old_path);
void rotateLogs(const DaemonPaths& paths);
// 4 when both files went, 1 when the executable could not be deleted, else 2.
int32_t uninstallApplication(const DaemonPaths& paths);

// A size as stat printed it: leading digits as a 64-bit number, none read as 0.
int64_t leading_integer(const std::string& text);

}  // namespace wm::helper
