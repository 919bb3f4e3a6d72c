#pragma once

#include <memory>
#include <optional>
#include <string>

#include "helper/daemon/maintenance.h"
#include "helper/daemon/vpn_start.h"
#include "platform/codesign/code_signing.h"
#include "platform/xpc/connection.h"

namespace wm::helper {

// The daemon's per-message handling: the caller check, then dispatch on "request".
class HelperDaemon {
 public:
  HelperDaemon(DaemonPaths paths, std::string anchor_pem_path)
      : paths_(std::move(paths)),
        signing_(anchor_pem_path),
        start_(StartSettings::builtin(anchor_pem_path)) {
    start_.out_log = paths_.out_log;
    start_.err_log = paths_.err_log;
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

}  // namespace wm::helper
