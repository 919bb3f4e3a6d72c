#include "helper/daemon/vpn_start.h"

#include "helper/helper_log.h"

namespace wm::helper {

// Nothing is launched yet: the answer of a start that failed before any process ran.
StartOvpnResult startOvpn(const std::optional<std::string>&, const std::optional<std::string>&,
                          const std::optional<std::string>&) {
  StartOvpnResult result;
  result.ovpnPid = -1;
  result.ovpnMgmtPort = -1;
  result.localNetworkCidrsString = "";
  hlog("Error occurred during starting OVPN process: {}", "the VPN start is not available");
  result.startStatus = 1;
  return result;
}

}  // namespace wm::helper
