#pragma once

// What the codecs need to know of each message and enum, taken once from its descriptor.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace vk::protocol::detail {

// The most fields a message may declare (the reader keeps one flag per field).
inline constexpr int kMaxFields = 256;

enum class Kind { String, Int32, Int64, Bool, Float, Double, Enum, Message, Timestamp, Duration };

struct EnumInfo {
  const google::protobuf::EnumDescriptor* descriptor = nullptr;
  std::vector<std::string_view> names;  // in declaration order
  std::string expecting;                // expected one of: ["A", "B"]
};

struct MessageInfo;

struct FieldInfo {
  const google::protobuf::FieldDescriptor* field = nullptr;
  std::string_view json_name;
  Kind kind = Kind::String;  // of the value; of the entry's value for a map
  bool repeated = false;     // a list
  bool map = false;
  // Absent is distinct from the default: a singular message or an optional scalar. Written
  // only when present; null reads as absent.
  bool presence = false;
  const google::protobuf::OneofDescriptor* oneof = nullptr;  // a member of a real oneof
  const MessageInfo* message = nullptr;                      // the nested message, or the map entry
  const EnumInfo* enumeration = nullptr;
};

struct MessageInfo {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string expecting;          // struct full.name
  std::vector<FieldInfo> fields;  // in declaration order
  // Each field's protobuf name followed by its JSON name (once where both are the same).
  std::vector<std::string_view> accepted_keys;
  std::vector<std::uint16_t> key_fields;  // the field of each accepted key
  // A singular float or double without presence, here or in a nested message, can hold -0.0.
  bool may_hold_negative_zero = false;
  // The accepted keys hashed by their length and some of their bytes, open addressing with
  // linear probing: slot value is the accepted key's index + 1, 0 for an empty slot. Its size is
  // a power of two at least twice the number of keys.
  std::vector<std::uint16_t> key_slots;

  static std::size_t key_hash(std::string_view key) {
    if (key.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(key[i])); };
    return key.size() * 0x9E37 ^ byte(0) * 0x1F3 ^ byte(key.size() - 1) * 0x2D ^ byte(key.size() / 2) * 0x7;
  }

  const FieldInfo* find(std::string_view key) const {
    const std::size_t mask = key_slots.size() - 1;
    for (std::size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint16_t entry = key_slots[slot];
      if (entry == 0) return nullptr;
      if (accepted_keys[entry - 1u] == key) return &fields[key_fields[entry - 1u]];
    }
  }
};

const MessageInfo& message_info(const google::protobuf::Descriptor* descriptor);
const EnumInfo& enum_info(const google::protobuf::EnumDescriptor* descriptor);

}  // namespace vk::protocol::detail
