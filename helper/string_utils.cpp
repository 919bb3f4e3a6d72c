/*
 * Converts between C strings and optional strings, with null standing for no value, and builds
 * bounded log text and shortened paths, each as a new string.
 */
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
  // Where the rendering may be cut: after the last whole piece that leaves room for kCut.
  size_t cut_at = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
    // The cut waits until a piece overshoots, so text that fits exactly stays whole. With
    // max_bytes 5, "abcde" returns unchanged, while "abcdef" overshoots at f, goes back to cut_at
    // 2 and gives "ab...".
    if (out.size() > max_bytes) {
      out.resize(cut_at);
      return out += kCut;
    }
    if (out.size() + kCut.size() <= max_bytes) cut_at = out.size();
  }
  return out;
}

std::string remove_last_components(const std::string& path, int count) {
  std::string out = path;
  for (int i = 0; i < count; ++i) {
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    size_t slash = out.rfind('/');
    if (slash == std::string::npos) return "";
    // A slash at position 0 is the root and stays: "/a" becomes "/", not an empty string.
    out.resize(slash == 0 ? 1 : slash);
  }
  return out;
}

}  // namespace wm::helper
