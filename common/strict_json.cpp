/*
 * Parses JSON text into a tree of values that know their line and column, then reads typed records
 * from it. The parser pulls characters through a counting iterator, which keeps a shared cursor up
 * to date; its events reach the builder, which stamps each value with the cursor's position and
 * stops at the first fault. The finished tree owns its strings, so the input text may go away.
 * Record reading works on that tree alone: faults are stored while fields are asked for, and one
 * of them is reported at the end.
 */
#include "common/strict_json.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "common/text_form.h"

namespace wm::json {
namespace {

std::string at(std::string_view text, Position position) {
  return std::string(text) + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// Walks the input and counts what the parser has taken from it, so that each event knows
// where the reader stands.
struct Cursor {
  const char* begin = nullptr;
  size_t consumed = 0;
  // Characters before this index are already counted in position. Each query resumes here, so all
  // queries together pass over the input once; a query for an earlier end would return the current
  // position unchanged.
  size_t scanned = 0;
  Position position{1, 0};

  // Line and column of the last character taken.
  Position now() { return up_to(consumed); }

  // A number is only known to end when the next character has been taken; this is the number's
  // own last character.
  Position number_end() {
    // In "[12,3]" the event for 12 comes after the comma was taken: consumed is 4, the comma
    // cannot belong to a number, and the result is column 3. At the end of the input nothing
    // follows the number, so its last digit is the last character taken.
    const bool lookahead =
        consumed > 0 &&
        std::string_view("0123456789.eE+-").find(begin[consumed - 1]) == std::string_view::npos;
    return up_to(lookahead ? consumed - 1 : consumed);
  }

  Position up_to(size_t end) {
    for (; scanned < end; ++scanned) {
      // The newline itself counts as column 0 of the new line, so the first character after it is
      // column 1. Columns count bytes, not characters: a two-byte UTF-8 letter advances by two.
      if (begin[scanned] == '\n') {
        ++position.line;
        position.column = 0;
      } else {
        ++position.column;
      }
    }
    return position;
  }
};

class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // Computed from the pointer rather than incremented, so a copy of the iterator that walks the
    // same characters does not count them twice.
    if (cursor_) cursor_->consumed = static_cast<size_t>(at_ - cursor_->begin);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  Cursor* cursor_ = nullptr;
};

}  // namespace

// Builds the value tree from the parser's events; refuses repeated keys and deep nesting.
class Builder {
 public:
  explicit Builder(Cursor& cursor) : cursor_(cursor) {}

  // As in every handler here, the return value tells the parser whether to go on; false ends the
  // parse.
  bool null() { return add(Value::Kind::kNull) != nullptr; }
  bool boolean(bool v) {
    Value* value = add(Value::Kind::kBool);
    if (value) value->boolean_ = v;
    return value != nullptr;
  }
  bool number_integer(int64_t v) {
    Value* value = add(Value::Kind::kInteger, cursor_.number_end());
    if (value) value->integer_ = v;
    return value != nullptr;
  }
  bool number_unsigned(uint64_t v) {
    Value* value = add(Value::Kind::kUnsigned, cursor_.number_end());
    if (value) value->unsigned_ = v;
    return value != nullptr;
  }
  // The written text is kept instead of the double, so errors show the number as it was given.
  // Whole numbers too large for 64 bits also arrive here and are later refused as the wrong type.
  bool number_float(double, const std::string& text) {
    Value* value = add(Value::Kind::kFloat, cursor_.number_end());
    if (value) value->text_ = text;
    return value != nullptr;
  }
  bool string(std::string& v) {
    Value* value = add(Value::Kind::kString);
    if (value) value->text_ = std::move(v);
    return value != nullptr;
  }
  // JSON text cannot produce this event, but the parser's interface demands a handler.
  bool binary(nlohmann::json::binary_t&) { return add(Value::Kind::kNull) != nullptr; }

  bool start_object(size_t) { return open(Value::Kind::kObject); }
  bool start_array(size_t) { return open(Value::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    const Position position = cursor_.now();
    if (!keys_.back().insert(key).second) {
      error_ = Error(at("duplicate key `" + cut_text(key) + "`", position));
      return false;
    }
    // The empty value is a placeholder that the next value event fills in through add.
    stack_.back()->members_.push_back(Member{std::move(key), position, Value{}});
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string text = ex.what();
    // Drops the parser's own location, since ours is appended. If the text has no "column ", the
    // search starts at npos, finds nothing and the whole text stays.
    const auto colon = text.find(": ", text.find("column "));
    if (colon != std::string::npos) text = text.substr(colon + 2);
    // The parser's "last read" shows its token buffer, which is more confusing than useful.
    if (const auto from = text.find("; last read: '"); from != std::string::npos) {
      // 14 is the length of the searched text. Stopping one past the closing quote keeps the next
      // semicolon: "invalid literal; last read: 'x'; expected end of input" becomes "invalid
      // literal; expected end of input".
      auto to = text.find("'; ", from + 14);
      to = to == std::string::npos ? text.size() : to + 1;
      text.erase(from, to - from);
    }
    error_ = Error(at(text, cursor_.now()));
    return false;
  }

  Result<Value> finish(bool ok) {
    // A stored error comes first because it names the exact fault, while ok only says that the
    // parse stopped.
    if (error_) return fail(*error_);
    if (!ok || !done_) return fail(at("EOF while parsing a value", cursor_.now()));
    return std::move(root_);
  }

 private:
  Value* add(Value::Kind kind) { return add(kind, cursor_.now()); }

  // Picks the slot from the innermost open container: the root if none is open, a new element in
  // an array, or the value of the last key in an object.
  Value* add(Value::Kind kind, Position position) {
    Value* value = nullptr;
    if (stack_.empty()) {
      value = &root_;
      done_ = true;
    } else if (stack_.back()->kind_ == Value::Kind::kArray) {
      value = &stack_.back()->items_.emplace_back();
    } else {
      value = &stack_.back()->members_.back().value;
    }
    value->kind_ = kind;
    value->position_ = value->end_ = position;
    return value;
  }

  bool open(Value::Kind kind) {
    // Tested before the push, so 128 nested brackets are accepted and the 129th is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = Error(at("recursion limit exceeded", cursor_.now()));
      return false;
    }
    // Only the innermost open container grows, so pointers to its ancestors stay valid.
    Value* value = add(kind);
    // add marks a root value as done, which is right for a scalar; a container is done only when
    // its closing bracket empties the stack.
    done_ = false;
    stack_.push_back(value);
    // Arrays get a set too, though they have no keys, so that both stacks are popped together.
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.back()->end_ = cursor_.now();
    stack_.pop_back();
    keys_.pop_back();
    done_ = stack_.empty();
    return true;
  }

  Cursor& cursor_;
  Value root_;
  bool done_ = false;
  std::vector<Value*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<Error> error_;
};

// Anything but blanks after the value raises a parse error, and the tree built so far is
// discarded.
Result<Value> parse(std::string_view text) {
  Cursor cursor;
  cursor.begin = text.data();
  Builder builder(cursor);
  const bool ok =
      nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                                CountingIterator(text.data() + text.size(), &cursor), &builder);
  return builder.finish(ok);
}

// Keys are unique in a parsed object, so the first match is the only one.
const Value* Value::find(std::string_view key) const {
  for (const Member& member : members_) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

Result<std::string> Value::string() const {
  if (kind_ != Kind::kString) return fail(type_error("a string"));
  return text_;
}

Result<bool> Value::boolean() const {
  if (kind_ != Kind::kBool) return fail(type_error("a boolean"));
  return boolean_;
}

Result<uint64_t> Value::unsigned_integer(uint64_t max, std::string_view expected) const {
  if (kind_ == Kind::kUnsigned) {
    if (unsigned_ > max) return fail(value_error(expected));
    return unsigned_;
  }
  if (kind_ == Kind::kInteger) {
    // The sign is tested before the cast: -1 would turn into 2^64-1 and pass if max were that
    // large.
    if (integer_ < 0 || static_cast<uint64_t>(integer_) > max) return fail(value_error(expected));
    return static_cast<uint64_t>(integer_);
  }
  return fail(type_error(expected));
}

Error Value::error(std::string_view text) const { return Error(at(text, position_)); }

Error Value::type_error(std::string_view expected) const {
  return error("invalid type: " + describe() + ", expected " + std::string(expected));
}

Error Value::value_error(std::string_view expected) const {
  return error("invalid value: " + describe() + ", expected " + std::string(expected));
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return boolean_ ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
      return "integer `" + std::to_string(integer_) + "`";
    case Kind::kUnsigned:
      return "integer `" + std::to_string(unsigned_) + "`";
    case Kind::kFloat:
      return "floating point `" + cut_text(text_) + "`";
    case Kind::kString:
      // Dumping adds the quotes and escapes; the replace handler keeps invalid UTF-8 from throwing
      // while an error is being described.
      return "string " + nlohmann::json(cut_text(text_))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

// Keeps a reference to the value and views of the names, so both must outlive this object. A wrong
// shape is only recorded here; each later lookup then gives nullptr.
Fields::Fields(const Value& value, std::string_view record,
               std::initializer_list<std::string_view> names)
    : value_(value), record_(record), names_(names) {
  if (value.kind() == Value::Kind::kArray) {
    if (value.items().size() != names_.size()) {
      shape_error_ =
          Error(at("invalid length " + std::to_string(value.items().size()) + ", expected struct " +
                       record_ + " with " + std::to_string(names_.size()) + " elements",
                   value.end()));
    }
  } else if (value.kind() != Value::Kind::kObject) {
    shape_error_ = value.type_error("struct " + record_);
  }
}

const Value* Fields::lookup(std::string_view name) const {
  if (shape_error_) return nullptr;
  if (value_.kind() == Value::Kind::kArray) {
    // The length was checked against the names, so every field has its element.
    const auto index = std::find(names_.begin(), names_.end(), name) - names_.begin();
    // Ask only for names given to the constructor: another name yields an index equal to the size,
    // and at() throws.
    return &value_.items().at(static_cast<size_t>(index));
  }
  return value_.find(name);
}

const Value* Fields::optional(std::string_view name) {
  const Value* found = lookup(name);
  return found && !found->is_null() ? found : nullptr;
}

// A null is returned like any other value, so the conversion reports it as a wrong type rather
// than a missing field.
const Value* Fields::required(std::string_view name) {
  const Value* found = lookup(name);
  if (!found && !shape_error_ && !missing_error_) {
    missing_error_ = Error(at("missing field `" + std::string(name) + "`", value_.end()));
  }
  return found;
}

std::string Fields::string(std::string_view name) {
  return read<std::string>(name, [](const Value& v) { return v.string(); });
}

uint8_t Fields::u8(std::string_view name) { return read<uint8_t>(name, to_u8); }

uint32_t Fields::u32(std::string_view name) { return read<uint32_t>(name, to_u32); }

std::optional<std::string> Fields::optional_string(std::string_view name) {
  return read_optional<std::string>(name, [](const Value& v) { return v.string(); });
}

std::optional<uint32_t> Fields::optional_u32(std::string_view name) {
  return read_optional<uint32_t>(name, to_u32);
}

void Fields::note(Error error) {
  if (!value_error_) value_error_ = std::move(error);
}

Result<> Fields::finish() const {
  if (shape_error_) return fail(*shape_error_);
  // For {"size":"x"} the absent name is noticed first, yet the wrong size is the error reported.
  if (value_error_) return fail(*value_error_);
  if (missing_error_) return fail(*missing_error_);
  return {};
}

// The limit is checked before the map step, so the narrowing cast loses nothing.
Result<uint8_t> to_u8(const Value& value) {
  return value.unsigned_integer(UINT8_MAX, "u8").map([](uint64_t v) {
    return static_cast<uint8_t>(v);
  });
}

Result<uint32_t> to_u32(const Value& value) {
  return value.unsigned_integer(UINT32_MAX, "u32").map([](uint64_t v) {
    return static_cast<uint32_t>(v);
  });
}

Result<std::string> write(const nlohmann::ordered_json& value) {
  try {
    // dump throws on invalid UTF-8; members keep their insertion order.
    return value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return fail(std::string("cannot write JSON: ") + ex.what());
  }
}

}  // namespace wm::json
