#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wm::helper {

struct StringUtils {
  static std::optional<std::string> from_cstring(const char* text);
  // Valid while the string lives; null for none.
  static const char* to_cstring(const std::optional<std::string>& text);
};

// Text from outside for one log line: printable ASCII as is, every other byte and the backslash
// as \xNN, at most max_bytes in all (cut short with "...").
std::string escaped_for_log(std::string_view text, size_t max_bytes);

// The path with its last count components removed ("/" when fewer remain).
std::string remove_last_components(const std::string& path, int count);

}  // namespace wm::helper
