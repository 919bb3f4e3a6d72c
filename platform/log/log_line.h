#pragma once

#include <fmt/format.h>

#include <string_view>

namespace wm::platform {

// One diagnostic line on standard error, with a time stamp and the process id: what the
// platform's own logging call writes, and what the stand-ins and the helper log through.
void log_line(std::string_view text);

template <class... Args>
void plog(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wm::platform
