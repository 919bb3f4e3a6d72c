#include "helper/string_utils.h"

namespace wm::helper {

std::optional<std::string> StringUtils::from_cstring(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

const char* StringUtils::to_cstring(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

std::string escaped_for_log(std::string_view text, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCut = "...";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::string piece;
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      piece = static_cast<char>(c);
    } else {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
    bool last = i + 1 == text.size();
    if (out.size() + piece.size() + (last ? 0 : kCut.size()) > max_bytes) {
      out += kCut;
      return out;
    }
    out += piece;
  }
  return out;
}

}  // namespace wm::helper
