#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A strict reader for JSON that comes from outside: a key given twice is an error, records name
// their required members, and every error ends with " at line L column C" of the fault.
namespace wm::json {

struct Position {
  size_t line = 1;
  size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

// One parsed value with the place where the reader stood on it: the last character of a scalar,
// the opening bracket of an array or object (`end` is its closing bracket).
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  Position position() const { return position_; }
  Position end() const { return end_; }

  // Elements of an array, members of an object in document order; empty for other kinds.
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // The member of that name, or nullptr.
  const Value* find(std::string_view key) const;

  Result<std::string> string() const;
  Result<bool> boolean() const;
  // A whole number from 0 to max; `expected` names the type in errors ("u8").
  Result<uint64_t> unsigned_integer(uint64_t max, std::string_view expected) const;

  // An error about this value: text + " at line L column C".
  Error error(std::string_view text) const;
  // "invalid type: <what this is>, expected <expected>"
  Error type_error(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>"
  Error value_error(std::string_view expected) const;
  // How errors show this value: "integer `5`", "string \"x\"", "map", ...
  std::string describe() const;

 private:
  friend class Builder;

  Kind kind_ = Kind::kNull;
  Position position_;
  Position end_;
  bool boolean_ = false;
  int64_t integer_ = 0;
  uint64_t unsigned_ = 0;
  std::string text_;  // string value, or the written form of a float
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Position key_position;
  Value value;
};

// Nesting deeper than this is refused rather than read.
inline constexpr size_t kMaxDepth = 128;

// Reads exactly one JSON value; only blanks may follow it.
Result<Value> parse(std::string_view text);

// Reads a record given either as an object (members in any order, unknown ones skipped) or as a
// positional array with exactly one value per field. Readers ask for each field in order and
// check `finish()` once; the first fault wins (a wrong value before a missing member).
class Fields {
 public:
  Fields(const Value& value, std::string_view record,
         std::initializer_list<std::string_view> names);

  // The field's value: nullptr when missing (an error is recorded for a required one).
  const Value* required(std::string_view name);
  // Missing or null give nullptr.
  const Value* optional(std::string_view name);

  // Reads a required field with `convert(const Value&) -> Result<T>`; T{} after a fault.
  template <class T, class Convert>
  T read(std::string_view name, Convert&& convert) {
    const Value* value = required(name);
    if (!value) return T{};
    return take(convert(*value));
  }
  // Reads an optional field; nullopt when missing, null, or after a fault.
  template <class T, class Convert>
  std::optional<T> read_optional(std::string_view name, Convert&& convert) {
    const Value* value = optional(name);
    if (!value) return std::nullopt;
    auto result = convert(*value);
    if (!result) {
      note(std::move(result.error()));
      return std::nullopt;
    }
    return std::move(*result);
  }

  std::string string(std::string_view name);
  uint8_t u8(std::string_view name);
  uint32_t u32(std::string_view name);
  std::optional<std::string> optional_string(std::string_view name);
  std::optional<uint32_t> optional_u32(std::string_view name);

  // Records a fault found by the reader itself (for example an address that does not parse).
  void note(Error error);
  Result<> finish() const;

 private:
  const Value* lookup(std::string_view name) const;

  template <class T>
  T take(Result<T> result) {
    if (!result) {
      note(std::move(result.error()));
      return T{};
    }
    return std::move(*result);
  }

  const Value& value_;
  std::string record_;
  std::vector<std::string_view> names_;
  std::optional<Error> shape_error_;
  std::optional<Error> value_error_;
  std::optional<Error> missing_error_;
};

Result<uint8_t> to_u8(const Value& value);
Result<uint32_t> to_u32(const Value& value);

// Compact JSON (no blanks); an invalid UTF-8 text is an error rather than an exception.
Result<std::string> write(const nlohmann::ordered_json& value);

}  // namespace wm::json
