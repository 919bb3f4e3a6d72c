#include "common/text_form.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace wm {
namespace {

bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_non_printable(char32_t c) {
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

std::string field_label(const google::protobuf::FieldDescriptor& field) {
  static constexpr std::array<std::string_view, 12> kKeywords = {
      "type", "match", "move", "ref", "fn", "impl", "mod", "use", "loop", "self", "crate", "as"};
  const std::string& name = field.name();
  if (std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end()) return "r#" + name;
  return name;
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string scalar_text(const google::protobuf::Message& m,
                        const google::protobuf::FieldDescriptor& f, int index, EnumText enums) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f.cpp_type()) {
    case FD::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, &f, index) : r->GetInt32(m, &f));
    case FD::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, &f, index) : r->GetInt64(m, &f));
    case FD::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, &f, index) : r->GetUInt32(m, &f));
    case FD::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, &f, index) : r->GetUInt64(m, &f));
    case FD::CPPTYPE_DOUBLE:
      return fmt::format("{}", rep ? r->GetRepeatedDouble(m, &f, index) : r->GetDouble(m, &f));
    case FD::CPPTYPE_FLOAT:
      return fmt::format("{}", rep ? r->GetRepeatedFloat(m, &f, index) : r->GetFloat(m, &f));
    case FD::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, &f, index) : r->GetBool(m, &f)) ? "true" : "false";
    case FD::CPPTYPE_ENUM: {
      // Enum fields are held as numbers, so an unknown value still shows.
      const int number = rep ? r->GetRepeatedEnumValue(m, &f, index) : r->GetEnumValue(m, &f);
      if (enums == EnumText::Name) {
        if (const auto* value = f.enum_type()->FindValueByNumber(number)) return value->name();
      }
      return std::to_string(number);
    }
    case FD::CPPTYPE_STRING: {
      const std::string value = rep ? r->GetRepeatedString(m, &f, index) : r->GetString(m, &f);
      if (f.type() == FD::TYPE_BYTES) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); ++i) {
          if (i) out += ", ";
          out += std::to_string(static_cast<unsigned char>(value[i]));
        }
        return out + "]";
      }
      // Message fields come from outside: a log line repeats only so much of each.
      return quoted(cut_text(value));
    }
    case FD::CPPTYPE_MESSAGE:
      return text_form(rep ? r->GetRepeatedMessage(m, &f, index) : r->GetMessage(m, &f), enums);
  }
  return {};
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, length] = next_utf8_sequence(text.substr(i));
    // Each byte of an invalid part shows as its own replacement mark.
    i += code_point ? length : 1;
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
    return b < 0x20 || b == 0x7F || b == 0xC2;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto [code_point, length] = next_utf8_sequence(text.substr(i));
    if (code_point && is_control(*code_point)) {
      if (!append_short_escape(out, *code_point)) append_code_escape(out, *code_point);
    } else {
      // Invalid parts too are kept byte for byte: they cannot end a line.
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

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
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += value_text;
  any_ = true;
  return *this;
}

std::string StructText::finish() const { return any_ ? out_ + " }" : out_; }

std::string text_form(const google::protobuf::Message& message, EnumText enums) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* desc = message.GetDescriptor();
  const auto* refl = message.GetReflection();

  std::vector<const FD*> fields;
  for (int i = 0; i < desc->field_count(); ++i) fields.push_back(desc->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const FD* a, const FD* b) { return a->number() < b->number(); });

  StructText out(desc->name());
  std::vector<const google::protobuf::OneofDescriptor*> shown_oneofs;
  for (const FD* f : fields) {
    if (const auto* oneof = f->real_containing_oneof()) {
      if (std::find(shown_oneofs.begin(), shown_oneofs.end(), oneof) != shown_oneofs.end()) {
        continue;
      }
      shown_oneofs.push_back(oneof);
      const FD* set = refl->GetOneofFieldDescriptor(message, oneof);
      out.field(oneof->name(), set ? "Some(" + upper_camel(set->name()) + "(" +
                                         scalar_text(message, *set, -1, enums) + "))"
                                   : "None");
      continue;
    }
    if (f->is_repeated()) {
      std::string list = "[";
      for (int i = 0; i < refl->FieldSize(message, f); ++i) {
        if (i) list += ", ";
        list += scalar_text(message, *f, i, enums);
      }
      out.field(field_label(*f), list + "]");
      continue;
    }
    if (f->has_presence()) {
      out.field(field_label(*f), refl->HasField(message, f)
                                     ? "Some(" + scalar_text(message, *f, -1, enums) + ")"
                                     : "None");
      continue;
    }
    out.field(field_label(*f), scalar_text(message, *f, -1, enums));
  }
  return out.finish();
}

}  // namespace wm
