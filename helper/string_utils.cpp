#include "helper/string_utils.h"

namespace wm::helper {

std::optional<std::string> StringUtils::from_cstring(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

const char* StringUtils::to_cstring(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace wm::helper
