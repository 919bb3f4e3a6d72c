#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wm {

// The one-line text form that log lines use for records and messages (contract messages in
// contracts/message_text.h): `Name { field: value, other: value }`, texts quoted with escapes,
// optionals as Some(..)/None.

// A text between double quotes; quote and backslash escaped, \t \r \n \0, other control,
// non-printable and combining characters as \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quoted(std::string_view text);

// `text` with its control characters (C0, DEL, C1) escaped as in quoted(), so that outside text
// cannot break or forge a line; everything else, quotes and backslashes included, stays as is.
std::string escape_controls(std::string_view text);

// How much of an outside text (a caller id, a name, a key) messages and log lines repeat.
inline constexpr size_t kOutsideTextBound = 256;

// `text` when it fits in `bound` bytes; otherwise its start, cut at a character boundary, and the
// marker "...[N more bytes]".
std::string cut_text(std::string_view text, size_t bound = kOutsideTextBound);

// Bytes as b"...": printable ASCII as is (quote and backslash escaped), \t \r \n \0, else \xNN.
std::string quoted_bytes(std::string_view bytes);

// Some(value) or None.
template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

// `[a, b, c]`, each item shown by `show`.
template <class Items, class F>
std::string list_text(const Items& items, F&& show) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += show(item);
  }
  return out + "]";
}

// Builds `Name { a: x, b: y }` field by field; a type without fields shows as its name alone.
class StructText {
 public:
  explicit StructText(std::string_view name) : out_(name) {}
  StructText& field(std::string_view name, std::string_view value_text);
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace wm
