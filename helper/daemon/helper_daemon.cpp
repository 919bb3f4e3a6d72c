#include "helper/daemon/helper_daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>

#include "helper/constants.h"
#include "helper/daemon/vpn_start.h"
#include "helper/helper_log.h"
#include "helper/string_utils.h"
#include "helper/system_commands.h"
#include "platform/authorization/authorization.h"

namespace wm::helper {
namespace {

// What a failing kill's raw status looks like: exit status 1.
constexpr int64_t kRefusedKillStatus = 256;
// The most of an unverified caller's request that reaches the log.
constexpr size_t kUnverifiedLogBytes = 256;
// The size past which the logs are rotated.
constexpr off_t kRotationSize = 1048576;

// A caller as it was when it connected: its code, when the signature met the requirement.
struct VerifiedCaller {
  std::optional<codesign::Code> code;
};

// The message must come from the process that connected (the kernel names a sender by the pid it
// had, even once it has ended). While that process still runs, it must still run the executable
// it connected with; one that has ended since is judged as it was when it connected.
bool sent_by_the_connector(const xpc::Message& message) {
  if (message.sender_pid != message.peer.pid && message.sender_pid != 0) return false;
  if (xpc::process_start_time(message.peer.pid) != message.peer.start_time) return true;
  struct stat exe {};
  if (stat(("/proc/" + std::to_string(message.peer.pid) + "/exe").c_str(), &exe) != 0) return true;
  return exe.st_dev == message.peer.exe_dev && exe.st_ino == message.peer.exe_ino;
}

bool runs_as_root(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned real = 1, effective = 1;
      return std::sscanf(line.c_str() + 4, "%u %u", &real, &effective) == 2 && real == 0 &&
             effective == 0;
    }
  }
  return false;
}

}  // namespace

xpc::Dictionary HelperDaemon::failXpcConnectionWithExitCode(int64_t code) {
  hlog("Failing XPC connection with exit code: {}", code);
  xpc::Dictionary reply;
  reply.set_int64("exitCode", code);
  return reply;
}

// Root may signal any process; only the signed VPN process running as root is a target.
bool HelperDaemon::is_signed_vpn_process(int32_t pid) {
  if (pid <= 1 || !runs_as_root(pid)) return false;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  UniqueFd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  char link[PATH_MAX];
  ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
  if (!fd || n <= 0) return false;
  codesign::StaticCode code{std::move(fd), std::string(link, static_cast<size_t>(n))};
  return signing_.validateSecStaticCodeWithRequirements(code,
                                                        OPENVPN_BINARY_SIGNING_REQUIREMENTS_STRING);
}

xpc::Dictionary HelperDaemon::stop_vpn(const xpc::Message& message, uint32_t signal) {
  auto pid = static_cast<int32_t>(message.body.get_int64("ovpnPid"));
  xpc::Dictionary reply;
  if (!is_signed_vpn_process(pid)) {
    hlog("Refusing to signal pid {}: not the VPN process", pid);
    reply.set_int64("exitCode", kRefusedKillStatus);
    return reply;
  }
  reply.set_int64("exitCode", SystemCommands::killPid(static_cast<uint32_t>(pid), signal));
  return reply;
}

std::shared_ptr<const void> HelperDaemon::verify_caller(const xpc::PeerInfo& peer) {
  auto caller = std::make_shared<VerifiedCaller>();
  auto code = signing_.createSecCodeFromPeer(peer);
  if (code && signing_.validateSecCodeWithRequirements(
                  *code, XPC_CLIENT_CODE_SIGNING_REQUIREMENTS_STRING)) {
    caller->code = std::move(*code);
  } else {
    // A caller that only connects and fails the check still writes lines.
    keep_log_bounded();
  }
  return caller;
}

void HelperDaemon::keep_log_bounded() {
  // Unverified callers must not be able to grow the log past its rotation size.
  struct stat err {};
  if (fstat(STDERR_FILENO, &err) == 0 && err.st_size > kRotationSize) rotateLogs(paths_);
}

xpc::Dictionary HelperDaemon::refuse_unverified(const xpc::Message& message, const char* why) {
  // Logged only now, after the check, and never more than a bounded, escaped line.
  hlog("Refusing a request from PID {} (uid {}): {}: {}", message.peer.pid, message.peer.uid, why,
       escaped_for_log(message.body.description(), kUnverifiedLogBytes));
  keep_log_bounded();
  return failXpcConnectionWithExitCode(XPC_SEC_CODE_VALIDATION_FAILED_EXIT_CODE);
}

std::optional<xpc::Dictionary> HelperDaemon::handle(const xpc::Message& message) {
  syslog(LOG_NOTICE, "Received event in helper.");
  hlog("Received connection from PID: {}", message.peer.pid);
  auto caller = std::static_pointer_cast<const VerifiedCaller>(message.context);
  if (!caller || !caller->code) return refuse_unverified(message, "not signed as required");
  if (!sent_by_the_connector(message)) {
    return refuse_unverified(message, "not sent by the process that connected");
  }
  const codesign::Code* code = &*caller->code;
  const xpc::Dictionary& body = message.body;
  auto request = body.get_cstring("request");
  // Only root's callers (the shell runs as root) get more than the version: the signature alone
  // does not tell whether the running process is still the signed code.
  if (message.peer.uid != 0 && (!request || *request != VERSION_REQUEST_STRING)) {
    return refuse_unverified(message, "only root may ask this");
  }
  if (!request) return std::nullopt;
  xpc::Dictionary reply;
  if (*request == START_REQUEST_STRING) {
    // What runs comes from the verified caller's bundle, three folders above its executable.
    StartRequest start{body.get_cstring("ovpnMgmtPortPassPath"),
                       body.get_cstring("validationFilePath"), body.get_cstring("OSXResourcesPath"),
                       remove_last_components(code->code.path, 3)};
    StartOvpnResult result = startOvpn(start, start_);
    const auto status = static_cast<int32_t>(result.startStatus);
    hlog("Returning exitCode: {}", status);
    reply.set_int64("exitCode", status);
    reply.set_uint64("startStatus", static_cast<uint64_t>(status));
    reply.set_string("localNetworkCidrsString", result.localNetworkCidrsString.value_or(""));
    reply.set_bool("ovpnStartedWithNoLanCidrsFlag", result.ovpnStartedWithNoLanCidrsFlag);
    reply.set_int64("ovpnPid", result.ovpnPid);
    reply.set_int64("ovpnMgmtPort", result.ovpnMgmtPort);
    return reply;
  }
  if (*request == TERMINATE_REQUEST_STRING) return stop_vpn(message, 15);
  if (*request == KILL_REQUEST_STRING) return stop_vpn(message, 9);
  if (*request == VERSION_REQUEST_STRING) {
    rotateLogs(paths_);
    reply.set_int64("partOne", DAEMON_VERSION[0]);
    reply.set_int64("partTwo", DAEMON_VERSION[1]);
    reply.set_int64("partThree", DAEMON_VERSION[2]);
    return reply;
  }
  if (*request == UNINSTALL_REQUEST_STRING) {
    // Removing the daemon is an administrator's act: the caller's own grant is asked again here.
    bool admin = authorize_process(message.peer.pid, message.peer.start_time, message.peer.uid,
                                   "system.privilege.admin", false) == errAuthorizationSuccess;
    reply.set_int64("exitCode", admin ? uninstallApplication(paths_) : 0);
    return reply;
  }
  if (*request == RESTORE_DNS_REQUEST_STRING) {
    // client.down belongs to the verified caller's bundle, three folders above its executable;
    // it runs only from a bundle as trusted as the one a start runs from.
    std::string bundle = remove_last_components(code->code.path, 3);
    if (!vpn_bundle_trusted(bundle, start_.anchor_pem) ||
        !owned_by_root_all_the_way(getAbsolutePath(bundle, CLIENT_DOWN_RELATIVE_PATH, true))) {
      hlog("Not restoring DNS: the caller's bundle is not root's alone and sealed");
      return std::nullopt;
    }
    SystemCommands::restoreDns(bundle);
    return std::nullopt;
  }
  if (*request == FIX_DNS_REQUEST_STRING) {
    hlog("Attempting to fix DNS");
    reply.set_int64("exitCode", SystemCommands::fixDns(paths_.fix_dns_script));
    return reply;
  }
  return std::nullopt;
}

DaemonOptions DaemonOptions::builtin(std::string anchor_pem) {
  return {HELPER_LABEL, xpc::kServiceDirectory, DaemonPaths::builtin(), std::move(anchor_pem)};
}

int run_daemon(const DaemonOptions& options, std::stop_token stop) {
  // Declared first so that it is destroyed last: its threads end before what they use.
  DaemonTasks tasks;
  auto listener = xpc::Listener::create_mach_service(options.service_name, options.socket_dir);
  if (!listener) {
    syslog(LOG_NOTICE, "Failed to create service.");
    return 1;
  }
  syslog(LOG_NOTICE, "Configuring connection event handler for helper");
  HelperDaemon daemon(options.paths, options.anchor_pem, tasks);
  listener->set_connection_handler([&](const xpc::PeerInfo& peer) {
    syslog(LOG_NOTICE, "Configuring message event handler for helper.");
    return daemon.verify_caller(peer);
  });
  listener->set_message_handler([&](const xpc::Message& m) { return daemon.handle(m); });
  std::stop_callback stop_serving(stop, [&] {
    tasks.request_stop();
    listener->stop();
  });
  auto ran = listener->run();
  if (!ran) {
    syslog(LOG_NOTICE, "Service loop failed: %s", ran.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace wm::helper
