#include "platform/log/log_line.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace wm::platform {

void log_line(std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line =
      fmt::format("{}.{:03d} [{}] {}\n", stamp, now.tv_nsec / 1000000, getpid(), text);
  // One write per line so lines of concurrent writers never interleave.
  (void)!fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

}  // namespace wm::platform
