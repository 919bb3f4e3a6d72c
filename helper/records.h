#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wm::helper {

// How a VPN start ended. The reply carries the number, which the shell reads: never renumber.
enum class StartStatus : int32_t {
  kStarted = 0,
  // The vetted copy could not be written, or the start failed unexpectedly.
  kFailed = 1,
  // The management port is not held by the started VPN process alone.
  kPortNotTheVpnProcess = 2,
  kConfigRefused = 3,
  kLogFileRefused = 4,
  kFipsUnavailable = 5,
  // A file the shell handed over (password, validation file, configuration) was refused.
  kRequestRefused = 6,
  kIpForwardingNotDisabled = 7,
  kBundleNotTrusted = 8,
  // No management port was free, or the VPN process ended at once.
  kNotRunning = 9,
};

// The result of a VPN start.
struct StartOvpnResult {
  std::optional<std::string> localNetworkCidrsString;
  bool ovpnStartedWithNoLanCidrsFlag = false;
  StartStatus startStatus = StartStatus::kStarted;
  int32_t ovpnPid = 0;
  int32_t ovpnMgmtPort = 0;
};

// One listening socket row of lsof.
struct ProcessEntry {
  int32_t pid = 0;
  std::string user;

  bool operator==(const ProcessEntry&) const = default;
};

}  // namespace wm::helper
