#pragma once

#include <fmt/format.h>

#include <string_view>

#include "platform/log/log_line.h"

namespace wm::helper {

// The helper's error log: the platform's diagnostic line on standard error.
using platform::log_line;

template <class... Args>
void hlog(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wm::helper
