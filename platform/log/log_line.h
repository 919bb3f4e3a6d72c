#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace wm::platform {

// "<local date> <local time>.<milliseconds> [<pid>] <text>" and a line feed.
std::string format_log_line(std::chrono::system_clock::time_point now, pid_t pid,
                            std::string_view text);

// One diagnostic line on standard error, with a time stamp and the process id: what the
// platform's own logging call writes, and what the stand-ins and the helper log through.
void log_line(std::string_view text);

template <class... Args>
void plog(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wm::platform
