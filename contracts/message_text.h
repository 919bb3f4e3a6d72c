#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace wm {

// How enumeration fields show: always as numbers, or by value name (a number without a name still
// as the number).
enum class EnumText { Number, Name };

// The text form of any contract message, by reflection: fields in number order, message fields
// and proto3 optional fields as Some(..)/None, a oneof as Some(Variant(..))/None, field names
// that are reserved words of this text form ("type", "match", "self", ...) shown with "r#". Texts
// longer than kOutsideTextBound are cut (cut_text).
std::string text_form(const google::protobuf::Message& message, EnumText enums = EnumText::Number);

}  // namespace wm
