/*
 * Carries out one command per process for the VPN client, mostly by asking a daemon over XPC and
 * printing the outcome to standard output for the caller, with details in the helper log.
 * run_helper_app checks the arguments and picks a HelperApp method; that method builds a
 * dictionary with a "request" key, sends it over a fresh connection and turns the reply's codes
 * into text or JSON. Installing is the exception: it goes to the supervisor's control socket, and
 * XPC serves only to ask the present daemon its version. The methods share no state, so each can
 * run alone in its own process.
 */
#include "helper/app/helper_app.h"

#include <limits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/constants.h"
#include "helper/helper_log.h"
#include "helper/pid_listener.h"
#include "helper/string_utils.h"
#include "helper/system_commands.h"
#include "platform/launchd/control.h"

namespace wm::helper {
namespace {

// Adds no newline. The flush matters when standard output is a pipe, which is fully buffered:
// without it a caller would see nothing until the process exits, or nothing if it is killed.
void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A missing daemon or an error in place of the reply: every key reads as zero.
xpc::Dictionary send_sync(const xpc::Dictionary& message) {
  auto connection = create_connection();
  if (!connection) return {};
  auto reply = connection->send_message_with_reply_sync(message);
  if (!reply) {
    hlog("XPC connection invalid.");
    return {};
  }
  return std::move(*reply);
}

// Separate from message_from_nsdictionary because that one can store only strings, while the pid
// travels as an int64.
xpc::Dictionary pid_message(const char* request, int32_t pid) {
  xpc::Dictionary m;
  m.set_string("request", request);
  m.set_int64("ovpnPid", pid);
  return m;
}

// This program's own executable; not its first argument, which the caller chooses.
std::string own_path() {
  char link[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  // readlink writes no terminator, so the string is built from the returned length. A failure
  // gives an empty path.
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The supervisor installs the job from this program's bundle after checking both against each
// other; 0 on success.
int SMJobBless(const std::string& label, std::string* error) {
  // Sends one command and reads one numeric answer. Returns -1 when the exchange itself fails,
  // otherwise the supervisor's own status; error is written only for a nonzero result and must not
  // be null.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path keeps its
  // terminator.
  std::strncpy(sa.sun_path, launchd::kControlSocket, sizeof sa.sun_path - 1);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one whole command and one recv one
  // whole answer, with no length or end marker needed.
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "cannot reach the supervisor: " + os_error_text(errno);
    return -1;
  }
  std::string text = launchd::format_command({"bless", label});
  char buf[32] = {};
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process. A recv of 0 means the supervisor hung up without answering. At most 31 of the 32
  // zeroed bytes are filled, which leaves a terminator for atoi.
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0 ||
      recv(fd.get(), buf, sizeof buf - 1, 0) <= 0) {
    *error = "no answer from the supervisor";
    return -1;
  }
  int status = std::atoi(buf);
  if (status != 0) *error = "the supervisor refused with status " + std::to_string(status);
  return status;
}

}  // namespace

std::optional<xpc::Connection> create_connection() {
  auto connection = xpc::Connection::connect_mach_service(HELPER_LABEL, true);
  if (!connection) {
    hlog("ERROR - failed to create XPC Connection");
    return std::nullopt;
  }
  return std::move(*connection);
}

xpc::Dictionary message_from_nsdictionary(const std::map<std::string, std::string>& entries) {
  xpc::Dictionary m;
  for (const auto& [key, value] : entries) m.set_string(key, value);
  return m;
}

// The code describes the request, not whether the process has gone; kill() finds that out by
// looking for the pid itself.
int64_t HelperApp::terminateOverXPC(int32_t pid) {
  int64_t code = send_sync(pid_message(TERMINATE_REQUEST_STRING, pid)).get_int64("exitCode");
  hlog("Terminate process executed. Exit code {}", code);
  return code;
}

int64_t HelperApp::killOverXPC(int32_t pid) {
  int64_t code = send_sync(pid_message(KILL_REQUEST_STRING, pid)).get_int64("exitCode");
  hlog("Kill process executed. Exit code {}", code);
  return code;
}

void HelperApp::restoreDnsOverXPC() {
  if (auto connection = create_connection()) {
    // No reply comes; the wait keeps this process alive while the daemon checks who sent it.
    connection->send_message_with_reply_sync(
        message_from_nsdictionary({{"request", RESTORE_DNS_REQUEST_STRING}}),
        std::chrono::milliseconds(1000));
  }
  hlog("Restore dns process executed");
}

int64_t HelperApp::fixDnsOverXPC() {
  auto reply = send_sync(message_from_nsdictionary({{"request", FIX_DNS_REQUEST_STRING}}));
  hlog("Fix DNS: Reply from daemon: {}", reply.description());
  int64_t code = reply.get_int64("exitCode");
  hlog("Fix DNS process executed. Exit code {}", code);
  return code;
}

bool HelperApp::isCurrentVersion() {
  auto reply = send_sync(message_from_nsdictionary({{"request", VERSION_REQUEST_STRING}}));
  int64_t parts[3] = {reply.get_int64("partOne"), reply.get_int64("partTwo"),
                      reply.get_int64("partThree")};
  hlog("Version comparison");
  const char* names[3] = {"one", "two", "thr"};
  for (int i = 0; i < 3; ++i) {
    hlog("part {}: old = {} new = {}", names[i], static_cast<int32_t>(parts[i]),
         static_cast<int32_t>(DAEMON_VERSION[i]));
  }
  return parts[0] == DAEMON_VERSION[0] && parts[1] == DAEMON_VERSION[1] &&
         parts[2] == DAEMON_VERSION[2];
}

// Skips the installation only if the helper file exists and the daemon answers with this program's
// version. In every other case it needs the authorization first and then the supervisor's consent.
// error is set on failure only.
bool HelperApp::installHelperWithLabel(const std::string& label, std::string* error) {
  struct stat st {};
  if (stat(HELPER_FILE_PATH, &st) != 0) {
    hlog("Helper does not exist");
  } else {
    hlog("Helper exists, check version");
    if (isCurrentVersion()) {
      hlog("Existing helper is same version, skipping installation");
      return true;
    }
  }
  if (AuthorizationCreate("com.apple.ServiceManagement.blesshelper") != errAuthorizationSuccess) {
    hlog("Failed to create auth ref");
    *error = "no authorization";
    return false;
  }
  int status = SMJobBless(label, error);
  // Logs 1 for success and 0 for failure, the reverse of the status convention.
  hlog("{}", status == 0 ? 1 : 0);
  return status == 0;
}

void HelperApp::init() {
  std::string error;
  if (!installHelperWithLabel(HELPER_LABEL, &error)) {
    hlog("Failed to bless helper. Error: {}", error);
    print(FAILED_INSTALL_MSG);
    return;
  }
  struct stat st {};
  // Even after a reported success the file must be there. A good install prints nothing, so any
  // output from this command means failure.
  if (stat(HELPER_FILE_PATH, &st) != 0) print(FAILED_INSTALL_MSG);
}

void HelperApp::start(const std::string& ovpnMgmtPortPassPath,
                      const std::string& validationFilePath) {
  const std::string self = own_path();
  const std::string resources = remove_last_components(self, 3);
  hlog("Daemon Executable PATH: {}", self);
  hlog("OSX Resources PATH: {}", resources);
  hlog("Helper app - making start call to daemon");
  auto message = message_from_nsdictionary({{"request", START_REQUEST_STRING},
                                            {"ovpnMgmtPortPassPath", ovpnMgmtPortPassPath},
                                            {"validationFilePath", validationFilePath},
                                            {"OSXResourcesPath", resources}});
  hlog("Daemon completed start call");
  // The ordered variant keeps keys in the order they are added, so OvpnPid comes first in the
  // printed text.
  nlohmann::ordered_json out;
  auto connection = create_connection();
  // Stays empty both when no connection could be made and when no reply came, so the two cases
  // share one branch below.
  std::optional<xpc::Dictionary> reply;
  if (connection) {
    auto got = connection->send_message_with_reply_sync(message);
    if (got) reply = std::move(*got);
  }
  if (!reply) {
    // No answer is no start: the shell must not read zeros as a running process.
    hlog("XPC connection invalid.");
    out["OvpnPid"] = -1;
    out["OvpnMgmtPort"] = -1;
    out["StartStatus"] = 1;
  } else {
    // This refusal is printed as plain text instead of JSON, so whoever reads the output must be
    // ready for both.
    if (reply->get_int64("exitCode") == XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE) {
      print(XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING);
      return;
    }
    auto status = static_cast<int32_t>(reply->get_uint64("startStatus"));
    auto cidrs = reply->get_cstring("localNetworkCidrsString");
    bool no_lan = reply->get_bool("ovpnStartedWithNoLanCidrsFlag");
    auto pid = static_cast<int32_t>(reply->get_int64("ovpnPid"));
    auto port = static_cast<int32_t>(reply->get_int64("ovpnMgmtPort"));
    hlog("Start status: {}", status);
    hlog("LocalNetworkCidrsString: {}", cidrs.value_or("(null)"));
    hlog("OvpnStartedWithNoLanCidrsFlag: {}", no_lan ? 1 : 0);
    hlog("OvpnPid: {}", pid);
    hlog("OvpnMgmtPort: {}", port);
    out["OvpnPid"] = pid;
    out["OvpnMgmtPort"] = port;
    out["StartStatus"] = status;
    // The two network keys appear together or not at all: without the CIDR string the flag is only
    // logged.
    if (cidrs) {
      out["LocalNetworkCidrsString"] = *cidrs;
      out["OvpnStartedWithNoLanCidrsFlag"] = no_lan;
    }
  }
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, and the CIDR text comes from the daemon
    // unchecked. The 2 is the indent width.
    text = out.dump(2);
  } catch (const std::exception& e) {
    hlog("Error occurred when trying to serialize start result: {}", e.what());
    print("Start result serialization error");
    return;
  }
  hlog("Serialized start result: {}", text);
  print(text);
}

// Asks gently first, then by force, and trusts only the pid check for success. Were
// MAX_KILL_ATTEMPTS 3, attempts 1 and 2 would terminate and 3 to 6 would kill. A full attempt
// sleeps four seconds, three between checks and one after, so those six would take at least 24
// seconds.
void HelperApp::kill(int32_t pid) {
  hlog("Helper app - calling daemon to terminate OVPN PID {}", pid);
  for (int attempt = 1; attempt <= 2 * MAX_KILL_ATTEMPTS; ++attempt) {
    // A process already gone, even before the first request, leaves the loop, and the last line
    // then reports success.
    if (!SystemCommands::isOvpnPidRunning(pid)) break;
    int64_t code = 0;
    if (attempt < MAX_KILL_ATTEMPTS) {
      hlog("Attempt to terminate process PID: {}", pid);
      code = terminateOverXPC(pid);
    } else {
      hlog("Attempt to kill process PID: {}", pid);
      code = killOverXPC(pid);
    }
    // The daemon has refused this caller, so the command stops instead of repeating the request.
    if (code == XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE) {
      print(XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING);
      return;
    }
    for (int check = 0; check < 3; ++check) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!SystemCommands::isOvpnPidRunning(pid)) {
        print(SUCCESS_KILL_OPENVPN_MSG);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  print(SystemCommands::isOvpnPidRunning(pid) ? FAILED_KILL_OPENVPN_MSG : SUCCESS_KILL_OPENVPN_MSG);
}

// Blocks for as long as the process lives, checking about once a second. It ends in one of two
// ways: another process turns up on the management port and the VPN process is killed, or the VPN
// process has vanished and the daemon is asked to restore DNS.
void HelperApp::isAlive(int32_t pid, int32_t ovpnMgmtPort) {
  hlog("Helper app - starting isAlive monitoring for OVPN PID {} with management port {}", pid,
       ovpnMgmtPort);
  while (SystemCommands::isOvpnPidRunning(pid)) {
    uint64_t others = PidListener::getNonOvpnPidsOnPortCount(pid, ovpnMgmtPort);
    if (others != 0) {
      hlog("Failed user level port usage checks. Expected: 0 Actual: {}", others);
      hlog("Killing existing ovpn process.");
      killOverXPC(pid);
      hlog("Killed existing ovpn process.");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  hlog("Failed to find the OVPN PID: {} with pgrep", pid);
  hlog("Restoring DNS, executing client.down script");
  restoreDnsOverXPC();
}

void HelperApp::uninstall() {
  if (AuthorizationCreate("system.privilege.admin") != errAuthorizationSuccess) {
    hlog("Failed to create auth ref");
    return;
  }
  hlog("Obtained admin rights to uninstall application.");
  int64_t status = send_sync(message_from_nsdictionary({{"request", UNINSTALL_REQUEST_STRING}}))
                       .get_int64("exitCode");
  struct Outcome {
    const char* printed;
    const char* logged;
  };
  // These defaults stand for any status not listed below. Cases 0 to 3 replace only the logged
  // text, so status 2 logs the launch plist failure yet prints "uninstall failed".
  Outcome outcome{"uninstall failed", "unknown uninstall status"};
  switch (status) {
    case 0:
      outcome.logged = "Uninstall Zarn VPN Client.app failed. Manual uninstall may be required.";
      break;
    case 1:
      outcome.logged = "Uninstall daemon binary failed. Manual uninstall may be required.";
      break;
    case 2:
      outcome.logged = "Uninstall daemon launch plist failed. Manual uninstall may be required.";
      break;
    case 3:
      outcome.logged = "Removing the uninstall application itself failed";
      break;
    case 4:
      // Success is 4 here, not 0. An empty dictionary from send_sync reads as 0 and so ends as a
      // failure.
      outcome = {"uninstall success", "Uninstall Executed successfully."};
      break;
    case -1:
      outcome = {XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING,
                 XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING};
      break;
    default:
      break;
  }
  hlog("{}", outcome.logged);
  print(outcome.printed);
}

void HelperApp::fixDns() {
  int64_t code = fixDnsOverXPC();
  if (code == 0) {
    print(SUCCESS_FIX_DNS_MSG);
  } else if (code == XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE) {
    print(XPC_SEC_CODE_VALIDATION_FAILED_RESPONSE_STRING);
  } else {
    print(FAILED_FIX_DNS_MSG);
  }
}

// Returns 1 only for missing or unusable arguments. A command that ran and failed still returns 0,
// so callers must read the printed text to learn the outcome.
int run_helper_app(int argc, char** argv) {
  // It holds replies about root's process; no core or tracer of the same user reads them.
  prctl(PR_SET_DUMPABLE, 0);
  if (argc < 2) {
    print("Invalid use, needs command.");
    return 1;
  }
  const std::string command = argv[1];
  auto missing = [] {
    print("Invalid use. Missing required arguments");
    return 1;
  };
  // Text without a leading number becomes 0, which the checks below reject; "12x" becomes 12 and
  // passes.
  auto pid_of = [](const char* text) { return static_cast<int32_t>(std::atoi(text)); };
  if (command == "--init") {
    HelperApp::init();
  } else if (command == "--start") {
    if (argc < 4) return missing();
    HelperApp::start(argv[2], argv[3]);
  } else if (command == "--kill" || command == "--isAlive") {
    const bool alive = command == "--isAlive";
    // argc counts the program name and the command too: "--kill 812" makes 3, and "--isAlive 812
    // 7000" makes 4.
    if (argc < (alive ? 4 : 3)) return missing();
    int32_t pid = pid_of(argv[2]);
    if (pid == 0) {
      print(std::string("Invalid argument - OVPN PID ") + argv[2] + " is not valid");
      return 1;
    }
    if (!alive) {
      HelperApp::kill(pid);
      return 0;
    }
    int32_t port = pid_of(argv[3]);
    if (port == 0) {
      print(std::string("Invalid argument - OVPN management port ") + argv[3] + " is not valid");
      return 1;
    }
    HelperApp::isAlive(pid, port);
  } else if (command == "--uninstall") {
    HelperApp::uninstall();
  } else if (command == "--fixDns") {
    HelperApp::fixDns();
  } else {
    hlog("ERROR - invalid command");
  }
  return 0;
}

}  // namespace wm::helper
