#pragma once

#include <fmt/format.h>

#include <string_view>

namespace wm::helper {

// One diagnostic line on standard error (the helper's error log), with a time stamp.
void log_line(std::string_view text);

template <class... Args>
void hlog(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wm::helper
