#pragma once

// The debug text form in which log events show records: the type name, then " { ", the fields
// in declaration order as "name: value" separated by ", ", then " }" (a record without fields is
// its name alone). Texts are quoted, absent optionals are None and present ones Some(value),
// lists are bracketed, a oneof is Some(Member(value)) or None under the oneof's name, and enum
// fields show their variant name.

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vk::protocol {

std::string debug_form(const google::protobuf::Message& message);

// An enum value's name without its enum's prefix, in upper camel case (CLIENT_EVENT_CLIENT_INFO
// of ClientEvent is ClientInfo).
std::string variant_name(const google::protobuf::EnumValueDescriptor& value);

}  // namespace vk::protocol
