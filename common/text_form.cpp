/*
 * Turns text, raw bytes and named fields into one-line forms for logs. The text functions walk
 * their input with next_utf8_sequence, while quoted_bytes goes byte by byte. Where characters are
 * escaped, append_short_escape gets the first say and the caller falls back to a numeric escape or
 * to the character itself. StructText joins values as given, so a value must be escaped before it
 * is handed over.
 */
#include "common/text_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace wm {
namespace {

bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_non_printable(char32_t c) {
  // The last test catches the two noncharacters that end each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || (c & 0xFFFE) == 0xFFFE;
}

// The escapes texts and bytes share: quote, backslash, \t \r \n and \0. False for any other.
bool append_short_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case 0:
      out += "\\0";
      return true;
    default:
      return false;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_code_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
}

// Expects a valid code point, which quoted ensures by passing a decoded one or U+FFFD. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, length] = next_utf8_sequence(text.substr(i));
    // Each byte of an invalid part shows as its own replacement mark.
    i += code_point ? length : 1;
    // A cut-off E2 82 thus gives two marks here, where decode_utf8_lossy gives one.
    const char32_t c = code_point.value_or(0xFFFD);
    if (append_short_escape(out, c)) continue;
    if (is_non_printable(c) || is_combining_mark(c)) {
      append_code_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out + "\"";
}

std::string escape_controls(std::string_view text) {
  // C1 controls are U+0080..U+009F, which UTF-8 writes as 0xC2 0x80..0x9F.
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    // 0xC2 also leads harmless characters such as U+00A9; a hit only sends the text to the exact
    // loop below.
    return b < 0x20 || b == 0x7F || b == 0xC2;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, length] = next_utf8_sequence(text.substr(i));
    if (code_point && is_control(*code_point)) {
      // Quote and backslash never get this far, as is_control rejects them, so they stay
      // unescaped.
      if (!append_short_escape(out, *code_point)) append_code_escape(out, *code_point);
    } else {
      // Invalid parts too are kept byte for byte: they cannot end a line.
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// The bound covers the kept text, not the marker. With bound 2, "a" followed by a two-byte
// character keeps one byte and gives "a...[2 more bytes]".
std::string cut_text(std::string_view text, size_t bound) {
  if (text.size() <= bound) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = next_utf8_sequence(text.substr(end)).length;
    if (end + length > bound) break;
    end += length;
  }
  return std::string(text.substr(0, end)) + "...[" + std::to_string(text.size() - end) +
         " more bytes]";
}

std::string quoted_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (append_short_escape(out, b)) continue;
    if (b >= 32 && b <= 126) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out + "\"";
}

StructText& StructText::field(std::string_view name, std::string_view value_text) {
  // The first field opens the brace that finish closes; without fields neither is written.
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += value_text;
  any_ = true;
  return *this;
}

std::string StructText::finish() const { return any_ ? out_ + " }" : out_; }

}  // namespace wm
