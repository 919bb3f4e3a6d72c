#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace wm::xpc {

using Value = std::variant<int64_t, uint64_t, bool, std::string>;

// A typed message dictionary. A missing or mistyped key reads 0, "" or false.
class Dictionary {
 public:
  void set_int64(std::string key, int64_t value) { entries_[std::move(key)] = value; }
  void set_uint64(std::string key, uint64_t value) { entries_[std::move(key)] = value; }
  void set_bool(std::string key, bool value) { entries_[std::move(key)] = value; }
  void set_string(std::string key, std::string value) {
    entries_[std::move(key)] = std::move(value);
  }

  int64_t get_int64(std::string_view key) const { return get<int64_t>(key).value_or(0); }
  uint64_t get_uint64(std::string_view key) const { return get<uint64_t>(key).value_or(0); }
  bool get_bool(std::string_view key) const { return get<bool>(key).value_or(false); }
  std::string get_string(std::string_view key) const { return get<std::string>(key).value_or(""); }
  // None for a missing or mistyped key, as a C string getter gives null.
  std::optional<std::string> get_cstring(std::string_view key) const {
    return get<std::string>(key);
  }

  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }
  bool operator==(const Dictionary&) const = default;

  // A one-line description for log lines: { "key" => value, ... }.
  std::string description() const;

 private:
  template <class T>
  std::optional<T> get(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }

  std::map<std::string, Value, std::less<>> entries_;
};

// Largest frame on the wire, header included.
inline constexpr size_t kMaxFrame = 64 * 1024;
inline constexpr size_t kNonceSize = 16;

enum class FrameKind : uint8_t { kHello = 1, kMessage = 2, kReply = 3 };

struct Frame {
  FrameKind kind = FrameKind::kMessage;
  std::string nonce;  // kNonceSize bytes
  Dictionary body;
};

// The checked wire form: kind, nonce, entry count, then per entry type, key and value
// (integers little-endian). Anything else, duplicate keys or trailing bytes included, is refused.
std::string encode_frame(const Frame& frame);
Result<Frame> decode_frame(std::string_view bytes);

}  // namespace wm::xpc
