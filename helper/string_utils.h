#pragma once

#include <optional>
#include <string>

namespace wm::helper {

struct StringUtils {
  static std::optional<std::string> from_cstring(const char* text);
  // Valid while the string lives; null for none.
  static const char* to_cstring(const std::optional<std::string>& text);
};

}  // namespace wm::helper
