#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace wm::logging {

// The levels every program logs at, lowest first.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Where "now" comes from for time stamps and rotation; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system clock, the clock of every shipped program.
inline std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now();
}

}  // namespace wm::logging
