#pragma once

#include "common/result.h"

namespace wm::nm {

// The operating system's IPv6 DNS fix. Errors read "Failed to execute command." when a system
// tool cannot be run and "Command did not succeed." when the tool reports failure.
class OsSettingsApi {
 public:
  virtual ~OsSettingsApi() = default;
  virtual Result<> enable_ipv6_resolution() = 0;
  virtual Result<> disable_ipv6_resolution() = 0;
};

}  // namespace wm::nm
