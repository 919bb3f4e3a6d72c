#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wm::helper {

// The result of a VPN start.
struct StartOvpnResult {
  std::optional<std::string> localNetworkCidrsString;
  bool ovpnStartedWithNoLanCidrsFlag = false;
  int32_t startStatus = 0;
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
