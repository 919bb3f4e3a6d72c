#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace wm::plugin {

inline constexpr std::chrono::seconds kLogMaxAge{86'400};
inline constexpr std::chrono::seconds kLogCleanupPeriod{3'600};

// One pass: removes, as a file, every entry of `folder` last modified more than kLogMaxAge
// before `now`, whatever its name. Entries that cannot be read, or dated in the future, stay.
// A folder that cannot be listed ends the pass silently.
void cleanup_old_logs(const std::filesystem::path& folder,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Runs a pass at once and then every `period` until the thread is stopped.
std::jthread spawn_log_cleanup(std::filesystem::path folder,
                               std::chrono::milliseconds period = kLogCleanupPeriod);

}  // namespace wm::plugin
