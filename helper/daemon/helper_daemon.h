#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "helper/daemon/daemon_tasks.h"
#include "helper/daemon/maintenance.h"
#include "helper/daemon/vpn_start.h"
#include "platform/codesign/code_signing.h"
#include "platform/xpc/connection.h"

namespace wm::helper {

// The daemon's per-message handling: the caller check, then dispatch on "request".
class HelperDaemon {
 public:
  // Threads the daemon starts run under tasks, which must outlive it.
  HelperDaemon(DaemonPaths paths, std::string anchor_pem_path, DaemonTasks& tasks)
      : paths_(std::move(paths)),
        signing_(anchor_pem_path),
        start_(StartSettings::builtin(anchor_pem_path)) {
    start_.out_log = paths_.out_log;
    start_.err_log = paths_.err_log;
    start_.tasks = &tasks;
  }

  // Checks a caller once, as it connects; the result comes back with each of its messages.
  std::shared_ptr<const void> verify_caller(const xpc::PeerInfo& peer);

  // The reply to send, or none.
  std::optional<xpc::Dictionary> handle(const xpc::Message& message);

 private:
  xpc::Dictionary failXpcConnectionWithExitCode(int64_t code);
  xpc::Dictionary stop_vpn(const xpc::Message& message, uint32_t signal);
  bool is_signed_vpn_process(int32_t pid);
  xpc::Dictionary refuse_unverified(const xpc::Message& message, const char* why);
  void keep_log_bounded();

  DaemonPaths paths_;
  codesign::CodeSigningUtils signing_;
  StartSettings start_;
};

// Where the daemon serves and keeps its files; the shipped daemon uses builtin().
struct DaemonOptions {
  std::string service_name;
  std::string socket_dir;
  DaemonPaths paths;
  std::string anchor_pem;
  static DaemonOptions builtin(std::string anchor_pem);
};

// Serves the daemon's one service until stop is requested; every thread it started has ended by
// the time it returns. The process's exit status: 0 once stopped, 1 when it could not serve.
int run_daemon(const DaemonOptions& options, std::stop_token stop);

}  // namespace wm::helper
