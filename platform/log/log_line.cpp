/*
 * Formats a time-stamped line and writes it to standard error. The stamp follows the process's
 * time zone.
 */
#include "platform/log/log_line.h"

#include <time.h>
#include <unistd.h>

#include "common/logging/level.h"
#include "common/logging/line_file.h"

namespace wm::platform {

std::string format_log_line(std::chrono::system_clock::time_point now, pid_t pid,
                            std::string_view text) {
  // Rounding down, not towards zero, keeps the remainder between 0 and 999 even before 1970. A
  // time ending in 20.005 seconds leaves 5, which is padded to "005".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d} [{}] {}\n", stamp, millis, pid, text);
}

void log_line(std::string_view text) {
  // One write per line so lines of concurrent writers never interleave.
  (void)logging::write_all(STDERR_FILENO, format_log_line(logging::system_now(), getpid(), text));
}

}  // namespace wm::platform
