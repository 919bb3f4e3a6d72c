/*
 * Renders a protobuf message as one line by walking its descriptor, so a new field shows without a
 * change here. text_form picks the wrapping of a field (oneof, list, optional or bare) and
 * scalar_text renders a single value, calling text_form again for a nested message. `enums` is
 * handed down through both, so nested messages follow the same choice.
 */
#include "contracts/message_text.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "common/text_form.h"

namespace wm {
namespace {

// Applies to field names only; text_form shows a oneof's own name without this step. A field named
// "type" becomes "r#type".
std::string field_label(const google::protobuf::FieldDescriptor& field) {
  static constexpr std::array<std::string_view, 12> kKeywords = {
      "type", "match", "move", "ref", "fn", "impl", "mod", "use", "loop", "self", "crate", "as"};
  const std::string& name = field.name();
  if (std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end()) return "r#" + name;
  return name;
}

// Underscores are dropped and raise the next letter: "error_info" gives "ErrorInfo". The cast to
// unsigned char is needed because toupper is undefined for negative values.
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
  // An index of -1 reads a singular field, 0 or more that element of a repeated one. Reflection
  // ends the process when a getter does not match the field's type or kind, so callers must pass
  // the right one.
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
      // fmt prints the shortest text that reads back as the same number: 0.1 stays "0.1", where
      // std::to_string gives "0.100000".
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
      // Text and bytes fields share one C++ type, so the declared type tells them apart. Bytes
      // show as decimal numbers: FF 00 gives [255, 0].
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
    // Reading an unset message field would give its default instance; text_form checks presence
    // before it comes here.
    case FD::CPPTYPE_MESSAGE:
      return text_form(rep ? r->GetRepeatedMessage(m, &f, index) : r->GetMessage(m, &f), enums);
  }
  return {};
}

}  // namespace

std::string text_form(const google::protobuf::Message& message, EnumText enums) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* desc = message.GetDescriptor();
  const auto* refl = message.GetReflection();

  std::vector<const FD*> fields;
  for (int i = 0; i < desc->field_count(); ++i) fields.push_back(desc->field(i));
  // The descriptor lists fields in declaration order, which need not be number order.
  std::sort(fields.begin(), fields.end(),
            [](const FD* a, const FD* b) { return a->number() < b->number(); });

  StructText out(desc->name());
  std::vector<const google::protobuf::OneofDescriptor*> shown_oneofs;
  for (const FD* f : fields) {
    // Null for the synthetic oneof behind a proto3 optional field, so such a field goes on to the
    // presence branch.
    if (const auto* oneof = f->real_containing_oneof()) {
      if (std::find(shown_oneofs.begin(), shown_oneofs.end(), oneof) != shown_oneofs.end()) {
        continue;
      }
      // A oneof shows once, at the place of its lowest-numbered member: with members 2 and 5 it
      // comes before a plain field 3.
      shown_oneofs.push_back(oneof);
      const FD* set = refl->GetOneofFieldDescriptor(message, oneof);
      out.field(oneof->name(), set ? "Some(" + upper_camel(set->name()) + "(" +
                                         scalar_text(message, *set, -1, enums) + "))"
                                   : "None");
      continue;
    }
    // Must come before the singular branches, whose getters do not accept repeated fields. An
    // empty list shows as [].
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
    // Without presence an unset field cannot be told from a default one, so the default is shown.
    out.field(field_label(*f), scalar_text(message, *f, -1, enums));
  }
  return out.finish();
}

}  // namespace wm
