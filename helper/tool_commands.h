#pragma once

// The fixed command lines of the system tools the helpers run, in their Linux form. Only
// integers and the constants of constants.h are ever formatted into them.
namespace wm::helper::tools {

// Same columns as the other platform's lsof: COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME.
inline constexpr const char* LSOF = "/usr/bin/lsof";
inline constexpr const char* PGREP_OPENVPN = "/usr/bin/pgrep ozta-openvpn";
// {} is the signal, then the pid.
inline constexpr const char* KILL_FORMAT = "/bin/kill -{} {}";
inline constexpr const char* STAT_SIZE_FORMAT = "/usr/bin/stat -c%s {}";
inline constexpr const char* TAIL_FORMAT = "/usr/bin/tail -1000 {} > {}";
inline constexpr const char* EMPTY_FILE_FORMAT = "/bin/echo \"\" > {}";
inline constexpr const char* LAUNCHCTL_REMOVE_FORMAT = "/usr/local/sbin/launchctl remove {}";
inline constexpr const char* DISABLE_IP_FORWARDING_COMMAND =
    "/usr/sbin/sysctl -w net.ipv4.ip_forward=0";

}  // namespace wm::helper::tools
