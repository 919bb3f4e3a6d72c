#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wm {

// The sequence at the start of non-empty `text`: a well-formed one gives its code point and
// length; otherwise no code point and the length of the invalid part (at least 1), which is the
// longest start of a well-formed sequence that is there.
struct Utf8Sequence {
  std::optional<char32_t> code_point;
  size_t length = 0;
};
Utf8Sequence next_utf8_sequence(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (UTF-8) without Unicode White_Space at either end; an invalid sequence stops the trim.
std::string_view trim_white_space(std::string_view text);

// `bytes` as UTF-8, each invalid part replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace wm
