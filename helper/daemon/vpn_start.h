#pragma once

#include <optional>
#include <string>

#include "helper/records.h"

namespace wm::helper {

// The VPN process start behind the "start" request; blocking, never raises.
StartOvpnResult startOvpn(const std::optional<std::string>& ovpnMgmtPortPassPath,
                          const std::optional<std::string>& validationFilePath,
                          const std::optional<std::string>& OSXResourcesPath);

}  // namespace wm::helper
