/*
 * Renders a protobuf message as one line of readable text, such as `Name { count: 3, note: None
 * }`. Everything appends to one string: debug_form starts append_message, which walks the field
 * table from message_info in descriptor order, append_field adds the list, map or Some/None
 * wrapping, and append_value prints the bare value, going back to append_message for a nested
 * message. Values are read through reflection, so one walk serves different message types. Enum
 * values are printed by the name that variant_name derives.
 */
#include "protocol-client/debug_form.h"

#include <cctype>
#include <cmath>

#include "json/error.h"
#include "json/writer.h"
#include "message_info.h"

namespace vk::protocol {

namespace {

using detail::FieldInfo;
using detail::Kind;
using detail::MessageInfo;
using google::protobuf::Message;

// Floats switch to exponent notation below 1e-4 and from 1e16 on.
constexpr json::FloatStyle kDebugFloatStyle{16, -4};

// lower_snake or UPPER_SNAKE to UpperCamel.
std::string upper_camel(std::string_view snake) {
  // An underscore is dropped and raises the next character, while the others are lowered:
  // "IN_PROGRESS" and "in_progress" both give "InProgress".
  std::string out;
  bool start = true;
  for (const char c : snake) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

template <typename Float>
void append_float(std::string& out, Float value) {
  // NaN and the infinities are taken out first, so that append_finite_float is given finite values
  // only.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    json::append_finite_float(out, value, kDebugFloatStyle);
  }
}

void append_message(std::string& out, const Message& m, const MessageInfo& info);

// A negative index reads the singular field; from 0 on it picks that element of a repeated one.
void append_value(std::string& out, const FieldInfo& f, const Message& m, int index) {
  const auto* r = m.GetReflection();
  const auto* fd = f.field;
  const bool element = index >= 0;
  switch (f.kind) {
    case Kind::String: {
      // Reflection may build the text in scratch and return a reference to it, so scratch has to
      // outlive the quoting.
      std::string scratch;
      out += json::debug_quoted(element ? r->GetRepeatedStringReference(m, fd, index, &scratch)
                                        : r->GetStringReference(m, fd, &scratch));
      return;
    }
    case Kind::Int32: out += std::to_string(element ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd)); return;
    case Kind::Int64: out += std::to_string(element ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd)); return;
    case Kind::Bool: out += (element ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd)) ? "true" : "false"; return;
    case Kind::Float: append_float(out, element ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd)); return;
    case Kind::Double: append_float(out, element ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd)); return;
    case Kind::Enum: {
      const int code = element ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd);
      // An open enum can hold a number that has no declared value; such a number is printed in
      // decimal.
      const auto* value = f.enumeration->descriptor->FindValueByNumber(code);
      out += value ? variant_name(*value) : std::to_string(code);
      return;
    }
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Duration: {
      const Message& nested = element ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd);
      // The table is looked up by descriptor because f.message is filled in for maps and
      // Kind::Message, not for timestamps and durations.
      append_message(out, nested, detail::message_info(nested.GetDescriptor()));
      return;
    }
  }
}

void append_field(std::string& out, const FieldInfo& f, const Message& m) {
  const auto* r = m.GetReflection();
  if (f.map || f.repeated) {
    out += f.map ? '{' : '[';
    for (int i = 0, n = r->FieldSize(m, f.field); i < n; ++i) {
      if (i > 0) out += ", ";
      if (f.map) {
        const Message& entry = r->GetRepeatedMessage(m, f.field, i);
        // Fields 0 and 1 of an entry are its key and its value. Going straight to append_value
        // keeps a message-typed value free of the Some(...) that append_field would put around it.
        append_value(out, f.message->fields[0], entry, -1);
        out += ": ";
        append_value(out, f.message->fields[1], entry, -1);
      } else {
        append_value(out, f, m, i);
      }
    }
    out += f.map ? '}' : ']';
  } else if (f.presence) {
    if (!r->HasField(m, f.field)) {
      out += "None";
      return;
    }
    out += "Some(";
    append_value(out, f, m, -1);
    out += ')';
  } else {
    append_value(out, f, m, -1);
  }
}

void append_message(std::string& out, const Message& m, const MessageInfo& info) {
  out += info.descriptor->name();
  if (info.fields.empty()) return;
  out += " { ";
  const auto* r = m.GetReflection();
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    // A oneof shows once, at its first member, under its own name.
    if (f.oneof != nullptr && f.oneof->field(0) != f.field) continue;
    if (!first) out += ", ";
    first = false;
    if (f.oneof == nullptr) {
      out += f.field->name();
      out += ": ";
      append_field(out, f, m);
      continue;
    }
    out += f.oneof->name();
    out += ": ";
    const auto* set = r->GetOneofFieldDescriptor(m, f.oneof);
    if (set == nullptr) {
      out += "None";
      continue;
    }
    // A member user_id holding 7 gives `Some(UserId(7))`. The table keeps the descriptor's field
    // order, so the member's index() also finds its entry there.
    out += "Some(" + upper_camel(set->name()) + "(";
    append_value(out, info.fields[static_cast<std::size_t>(set->index())], m, -1);
    out += "))";
  }
  out += " }";
}

}  // namespace

std::string debug_form(const Message& message) {
  std::string out;
  append_message(out, message, detail::message_info(message.GetDescriptor()));
  return out;
}

std::string variant_name(const google::protobuf::EnumValueDescriptor& value) {
  std::string_view name = value.name();
  // The enum's name in UPPER_SNAKE followed by "_" is the prefix every value carries.
  std::string prefix;
  // For an enum LogLevel the prefix is LOG_LEVEL_, so LOG_LEVEL_WARN becomes Warn; a name without
  // the prefix is converted whole.
  for (const char c : value.type()->name()) {
    if (std::isupper(static_cast<unsigned char>(c)) && !prefix.empty()) prefix += '_';
    prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  prefix += '_';
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return upper_camel(name);
}

}  // namespace vk::protocol
