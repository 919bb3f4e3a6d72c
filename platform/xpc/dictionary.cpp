#include "platform/xpc/dictionary.h"

#include <fmt/format.h>

namespace wm::xpc {
namespace {

enum class Type : uint8_t { kInt64 = 1, kUint64 = 2, kBool = 3, kString = 4 };

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool take(size_t n, std::string_view& out) {
    if (b_.size() - pos_ < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool le(int bytes, uint64_t& v) {
    std::string_view s;
    if (!take(static_cast<size_t>(bytes), s)) return false;
    v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = (v << 8) | static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    return true;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

std::string Dictionary::description() const {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\" => ", key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += fmt::format("\"{}\"", v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else {
            out += fmt::format("{}", v);
          }
        },
        value);
  }
  out += " }";
  return out;
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  out += static_cast<char>(frame.kind);
  std::string nonce = frame.nonce;
  nonce.resize(kNonceSize, '\0');
  out += nonce;
  put_le(out, frame.body.entries().size(), 4);
  for (const auto& [key, value] : frame.body.entries()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            out += static_cast<char>(Type::kInt64);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            out += static_cast<char>(Type::kUint64);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += static_cast<char>(Type::kBool);
          } else {
            out += static_cast<char>(Type::kString);
          }
        },
        value);
    put_le(out, key.size(), 2);
    out += key;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            put_le(out, v.size(), 4);
            out += v;
          } else if constexpr (std::is_same_v<T, bool>) {
            out += static_cast<char>(v ? 1 : 0);
          } else {
            put_le(out, static_cast<uint64_t>(v), 8);
          }
        },
        value);
  }
  return out;
}

Result<Frame> decode_frame(std::string_view bytes) {
  if (bytes.size() > kMaxFrame) return fail("frame too large");
  Reader r(bytes);
  std::string_view s;
  Frame frame;
  if (!r.take(1, s)) return fail("truncated frame");
  auto kind = static_cast<uint8_t>(s[0]);
  if (kind < 1 || kind > 3) return fail("unknown frame kind");
  frame.kind = static_cast<FrameKind>(kind);
  if (!r.take(kNonceSize, s)) return fail("truncated frame");
  frame.nonce = std::string(s);
  uint64_t count = 0;
  if (!r.le(4, count)) return fail("truncated frame");
  Dictionary& body = frame.body;
  // Keys in ascending order, as the encoder writes them, so each message has one byte form.
  std::string last_key;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t type = 0, key_len = 0;
    if (!r.le(1, type) || !r.le(2, key_len) || !r.take(key_len, s)) return fail("truncated entry");
    std::string key(s);
    if (i > 0 && key == last_key) return fail("duplicate key");
    if (i > 0 && key < last_key) return fail("keys out of order");
    last_key = key;
    uint64_t v = 0;
    switch (static_cast<Type>(type)) {
      case Type::kInt64:
        if (!r.le(8, v)) return fail("truncated entry");
        body.set_int64(std::move(key), static_cast<int64_t>(v));
        break;
      case Type::kUint64:
        if (!r.le(8, v)) return fail("truncated entry");
        body.set_uint64(std::move(key), v);
        break;
      case Type::kBool:
        if (!r.le(1, v) || v > 1) return fail("bad boolean");
        body.set_bool(std::move(key), v == 1);
        break;
      case Type::kString:
        if (!r.le(4, v) || !r.take(v, s)) return fail("truncated entry");
        body.set_string(std::move(key), std::string(s));
        break;
      default:
        return fail("unknown value type");
    }
  }
  if (!r.done()) return fail("trailing bytes");
  return frame;
}

}  // namespace wm::xpc
