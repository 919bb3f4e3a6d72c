#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wm::helper {

// The platform's authorization results.
inline constexpr int32_t errAuthorizationSuccess = 0;
inline constexpr int32_t errAuthorizationDenied = -60005;
inline constexpr int32_t errAuthorizationCanceled = -60006;
inline constexpr int32_t errAuthorizationInteractionNotAllowed = -60007;

// The polkit action that stands for a right: each asks for an administrator.
std::string action_for_right(const std::string& right);

// Whether the process may use the right: root at once, anyone else as polkit decides. With
// interaction the user may be asked; without, only a standing grant counts (an administrator's
// authentication is kept for the same process, known by its pid and start time). start_time is
// the process's start in clock ticks since boot as recorded when it connected; 0 lets polkit
// read it now.
int32_t authorize_process(pid_t pid, uint64_t start_time, uid_t uid, const std::string& right,
                          bool interaction);

// For this process, with interaction.
int32_t AuthorizationCreate(const std::string& right);

}  // namespace wm::helper
