/*
 * Keeps the daemon's logs bounded and removes its installed files. Rotation gets a log's size as
 * text, reads the leading digits and moves the log aside only past a limit. Uninstalling tries
 * both deletions before it picks one status.
 */
#include "helper/daemon/maintenance.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/unique_fd.h"
#include "helper/constants.h"
#include "helper/helper_log.h"
#include "helper/system_commands.h"

namespace wm::helper {

// The values fill the struct by position, so they must follow the order of its fields.
DaemonPaths DaemonPaths::builtin() {
  return {HELPER_OUTPUT_LOGS_PATH,    HELPER_OUTPUT_LOGS_OLD_PATH, HELPER_ERROR_LOGS_PATH,
          HELPER_ERROR_LOGS_OLD_PATH, DAEMON_PLIST_PATH,           HELPER_FILE_PATH,
          FIX_DNS_SCRIPT_PATH};
}

int64_t leading_integer(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Tested before multiplying, as signed overflow is undefined: 922337203685477580 followed by 7
    // gives exactly INT64_MAX, followed by 8 it returns here.
    if (value > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    value = value * 10 + (c - '0');
  }
  return value;
}

void rotateFile(const std::string& log_path, const std::string& old_path) {
  hlog("Checking for rotate file: {}", log_path);
  // Read as 64 bits so a log past 2 GiB still rotates.
  int64_t size =
      leading_integer(SystemCommands::statSizeOfFile(escape_blanks(log_path)).value_or(""));
  hlog("size: {}", size);
  // 1048576 bytes stay and 1048577 move. A failed size lookup was read as 0, so that log stays
  // too.
  if (size > 1048576) {
    hlog("Moving {} to {}", log_path, old_path);
    SystemCommands::mvDaemonLog(escape_blanks(log_path), escape_blanks(old_path));
  }
}

void rotateLogs(const DaemonPaths& paths) {
  rotateFile(paths.out_log, paths.out_log_old);
  rotateFile(paths.err_log, paths.err_log_old);
}

int32_t uninstallApplication(const DaemonPaths& paths) {
  // launchctl's remove takes a label, so this leaves the job loaded; kept as the helper app
  // expects.
  SystemCommands::unloadLaunchCtl();
  // errno is saved at once, before a later call can overwrite it.
  int plist_error = unlink(paths.plist.c_str()) == 0 ? 0 : errno;
  int binary_error = unlink(paths.helper_file.c_str()) == 0 ? 0 : errno;
  hlog("Uninstalled application items");
  // The executable's error wins: with both files missing the status is 1, not 2.
  if (binary_error != 0) {
    hlog("Failed to delete daemon binary with error: {}", os_error_text(binary_error));
    return 1;
  }
  if (plist_error != 0) {
    hlog("Failed to delete daemon plist with error: {}", os_error_text(plist_error));
    return 2;
  }
  return 4;
}

}  // namespace wm::helper
