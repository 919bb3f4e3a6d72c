#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/records.h"

namespace wm::helper {

// Who listens on a TCP port, from lsof's rows.
struct PidListener {
  // Listening rows on the port whose pid is not the VPN pid; all bits set when lsof gave no list.
  static uint64_t getNonOvpnPidsOnPortCount(int32_t ovpn_pid, int32_t ovpn_mgmt_port);
  static std::optional<std::vector<ProcessEntry>> getPidsFromLsof(int32_t port);
  static std::optional<std::vector<ProcessEntry>> getPids(const std::string& lsof_output);
};

}  // namespace wm::helper
