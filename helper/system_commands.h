#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wm::helper {

// The fixed system tools the helpers run. Paths that stay built in for the shipped programs are
// defaulted parameters here so tests can point them elsewhere.
struct SystemCommands {
  static std::optional<std::string> mvDaemonLog(const std::string& from, const std::string& to);
  static std::optional<std::string> statSizeOfFile(const std::string& path);
  static int killPid(uint32_t pid, uint32_t signal);
  static int unloadLaunchCtl();
  static bool disableIpForwarding();
  // Runs the client.down script of the given application bundle directly, no shell.
  static void restoreDns(const std::string& bundle_path);
  static int32_t fixDns(const std::string& script_path);
  static bool isOvpnPidRunning(int32_t pid);
  static std::optional<std::string> getCurrentUsername(
      const std::string& console_path = "/dev/console");
  static std::optional<std::string> runCommand(const std::string& line);
};

// A path for the shell lines above: every blank preceded by a backslash.
std::string escape_blanks(const std::string& path);

// True when one line of pgrep's output equals the pid in decimal.
bool pgrep_lists_pid(const std::string& pgrep_output, int32_t pid);

}  // namespace wm::helper
