/*
 * Decodes UTF-8 one sequence at a time. next_utf8_sequence alone judges validity; the trim and the
 * lossy decoder loop over it and step by the length it reports, which is at least 1 for non-empty
 * text, so their loops end.
 */
#include "common/utf8.h"

#include <cstdint>

namespace wm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t c = 0;
  // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // C0 and C1 are left to the invalid case, since they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; ED A0 would start the
    // surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {std::nullopt, i};
    const uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : is_continuation(text[i]);
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 reports 2 and the 'A'
    // survives.
    if (!ok) return {std::nullopt, i};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = next_utf8_sequence(text);
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const auto [c, length] = next_utf8_sequence(text.substr(start));
    // The length test catches stray continuation bytes: for 20 80 the space at 0 has length 1, not
    // 2, so the trim stops.
    if (!c || start + length != text.size() || !is_white_space(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [code_point, length] = next_utf8_sequence(bytes);
    if (code_point) {
      out.append(bytes.substr(0, length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace wm
