/*
 * Runs fixed system tools and scripts and turns their outcomes into optionals, codes or booleans.
 * The command lines of tool_commands.h go through a shell, either by runCommand, which hands back
 * output, or by std::system, which gives a status. Scripts and loginctl are started from argument
 * lists instead. No state is kept between calls.
 */
#include "helper/system_commands.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "common/unique_fd.h"
#include "helper/constants.h"
#include "helper/helper_log.h"
#include "helper/process.h"
#include "helper/tool_commands.h"

namespace wm::helper {

std::string escape_blanks(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}

bool pgrep_lists_pid(const std::string& pgrep_output, int32_t pid) {
  const std::string wanted = std::to_string(pid);
  size_t start = 0;
  while (start < pgrep_output.size()) {
    size_t end = pgrep_output.find('\n', start);
    if (end == std::string::npos) end = pgrep_output.size();
    // Whole lines are compared, so pid 12 is not found in "123\n". In "123\n12\n" the second line,
    // at offset 4 with length 2, matches. A last line without a newline counts too.
    if (pgrep_output.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> SystemCommands::mvDaemonLog(const std::string& from,
                                                       const std::string& to) {
  // The tail must be copied before the log is emptied, or there would be nothing left to keep. The
  // caller gets the result of the emptying command.
  runCommand(fmt::format(tools::TAIL_FORMAT, from, to));
  return runCommand(fmt::format(tools::EMPTY_FILE_FORMAT, from));
}

std::optional<std::string> SystemCommands::statSizeOfFile(const std::string& path) {
  return runCommand(fmt::format(tools::STAT_SIZE_FORMAT, path));
}

int SystemCommands::killPid(uint32_t pid, uint32_t signal) {
  // This is the wait status of std::system, not the tool's exit code: on Linux an exit code of 1
  // reads as 256.
  return std::system(fmt::format(tools::KILL_FORMAT, signal, pid).c_str());
}

int SystemCommands::unloadLaunchCtl() {
  return std::system(fmt::format(tools::LAUNCHCTL_REMOVE_FORMAT, DAEMON_PLIST_PATH).c_str());
}

bool SystemCommands::disableIpForwarding() {
  // A sysctl that ran but failed left forwarding as it was: that is a failure too.
  if (std::system(tools::DISABLE_IP_FORWARDING_COMMAND) != 0) {
    hlog("Command to disable IP forwarding failed");
    return false;
  }
  return true;
}

void SystemCommands::restoreDns(const std::string& bundle_path) {
  std::string script = bundle_path + "/" + CLIENT_DOWN_RELATIVE_PATH;
  UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  run_wait({script}, null_fd.get());
}

int32_t SystemCommands::fixDns(const std::string& script_path) {
  hlog("Executing script: {}", script_path);
  // A script that cannot be started reads like the shell's "command not found".
  int32_t code = run_wait({script_path}).value_or(127);
  hlog("Script '{}' finished with exit code: {}", script_path, code);
  return code;
}

bool SystemCommands::isOvpnPidRunning(int32_t pid) {
  auto out = runCommand(tools::PGREP_OPENVPN);
  return out && pgrep_lists_pid(*out, pid);
}

std::optional<std::string> SystemCommands::getCurrentUsername(const std::string& console_path) {
  // The user of logind's active session on seat0, when logind runs.
  auto session =
      run_capture({"/usr/bin/loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"});
  // The id becomes an argument of the next loginctl call, so its newline has to go.
  if (session && !session->empty() && session->back() == '\n') session->pop_back();
  if (session && !session->empty()) {
    auto name =
        run_capture({"/usr/bin/loginctl", "show-session", *session, "-p", "Name", "--value"});
    // A lone newline is no name. A real one is returned with its newline, and both fallbacks below
    // append one to give the same form.
    if (name && name->size() > 1) return name;
  }
  struct stat st {};
  if (stat(console_path.c_str(), &st) != 0) return std::nullopt;
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(4096);
  // An account missing from the user database gives return value 0 with found still null, so both
  // are tested; the owner's number then stands in, such as "1000\n".
  if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::to_string(st.st_uid) + "\n";
  }
  return std::string(pw.pw_name) + "\n";
}

std::optional<std::string> SystemCommands::runCommand(const std::string& line) {
  return run_shell(line);
}

}  // namespace wm::helper
