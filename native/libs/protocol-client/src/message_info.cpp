/*
 * Builds, once per type, the lookup tables that the message walkers use in place of repeated
 * descriptor queries. message_info and enum_info take the registry's lock and call message_locked
 * or enum_locked, which return the stored table or build it along with the tables it refers to. A
 * finished table is not changed again, so callers read it after the lock is released.
 */
#include "message_info.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace vk::protocol::detail {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

struct Registry {
  // Guards both maps, for lookups as well as insertions.
  std::mutex mutex;
  // The tables sit behind pointers so that their addresses stay the same when a map grows; callers
  // and other tables keep references to them.
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageInfo>> messages;
  std::unordered_map<const EnumDescriptor*, std::unique_ptr<EnumInfo>> enums;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

Kind kind_of(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    // Protobuf reports bytes fields under this C++ type too, so they are handled as strings.
    case FieldDescriptor::CPPTYPE_STRING: return Kind::String;
    case FieldDescriptor::CPPTYPE_INT32: return Kind::Int32;
    case FieldDescriptor::CPPTYPE_INT64: return Kind::Int64;
    case FieldDescriptor::CPPTYPE_BOOL: return Kind::Bool;
    case FieldDescriptor::CPPTYPE_FLOAT: return Kind::Float;
    case FieldDescriptor::CPPTYPE_DOUBLE: return Kind::Double;
    case FieldDescriptor::CPPTYPE_ENUM: return Kind::Enum;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const std::string& name = field->message_type()->full_name();
      if (name == "google.protobuf.Timestamp") return Kind::Timestamp;
      if (name == "google.protobuf.Duration") return Kind::Duration;
      return Kind::Message;
    }
    default:
      // The protocol schema uses none of the unsigned kinds.
      std::abort();
  }
}

const EnumInfo& enum_locked(Registry& r, const EnumDescriptor* descriptor) {
  // The caller must hold the registry's mutex.
  auto& slot = r.enums[descriptor];
  if (slot) return *slot;
  slot = std::make_unique<EnumInfo>();
  slot->descriptor = descriptor;
  std::string quoted;
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const std::string& name = descriptor->value(i)->name();
    slot->names.emplace_back(name);
    // Values A and B give the text `expected one of: ["A", "B"]`.
    quoted += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", name);
  }
  slot->expecting = fmt::format("expected one of: [{}]", quoted);
  return *slot;
}

bool may_hold_negative_zero(const Descriptor* descriptor, std::unordered_set<const Descriptor*>& visited) {
  // A type met before adds nothing new, and stopping here ends the walk on recursive types. The
  // false is right only within the walk of one root, which is why each table starts with an empty
  // set.
  if (!visited.insert(descriptor).second) return false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const auto type = field->cpp_type();
    // Only singular fields without presence count, because they are the ones left out when they
    // hold zero.
    if ((type == FieldDescriptor::CPPTYPE_FLOAT || type == FieldDescriptor::CPPTYPE_DOUBLE) && !field->is_repeated() &&
        !field->has_presence()) {
      return true;
    }
    // Repeated messages are followed like singular ones; map fields are not.
    if (type == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_map() &&
        may_hold_negative_zero(field->message_type(), visited)) {
      return true;
    }
  }
  return false;
}

const MessageInfo& message_locked(Registry& r, const Descriptor* descriptor) {
  auto& slot = r.messages[descriptor];
  if (slot) return *slot;
  slot = std::make_unique<MessageInfo>();
  MessageInfo& info = *slot;                                 // filled after insertion, so that recursive types find it
  // The JSON reader indexes bitsets of kMaxFields bits by field position, so a larger message
  // cannot be admitted.
  if (descriptor->field_count() > kMaxFields) std::abort();  // no protocol message comes near
  info.descriptor = descriptor;
  info.expecting = "struct " + descriptor->full_name();
  std::unordered_set<const Descriptor*> visited;
  info.may_hold_negative_zero = may_hold_negative_zero(descriptor, visited);
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    FieldInfo f;
    f.field = field;
    f.json_name = field->json_name();
    f.map = field->is_map();
    f.repeated = field->is_repeated() && !f.map;
    // For a map, kind and enumeration describe the value, while f.message is the entry type, with
    // the key at fields[0] and the value at fields[1].
    const FieldDescriptor* value = f.map ? field->message_type()->map_value() : field;
    f.kind = kind_of(value);
    // A proto3 optional field counts as having presence, since its synthetic oneof is not a real
    // one; members of real oneofs are tracked through f.oneof instead.
    f.presence = !field->is_repeated() && field->has_presence() && !field->real_containing_oneof();
    f.oneof = field->real_containing_oneof();
    if (f.map) {
      f.message = &message_locked(r, field->message_type());
    } else if (f.kind == Kind::Message) {
      f.message = &message_locked(r, field->message_type());
    }
    if (f.kind == Kind::Enum) f.enumeration = &enum_locked(r, value->enum_type());
    info.fields.push_back(f);
    info.accepted_keys.emplace_back(field->name());
    // key_fields runs parallel to accepted_keys: position k holds the index of the field that key
    // k names.
    info.key_fields.push_back(static_cast<std::uint16_t>(i));
    if (field->json_name() != field->name()) {
      info.accepted_keys.emplace_back(field->json_name());
      info.key_fields.push_back(static_cast<std::uint16_t>(i));
    }
  }
  // The slot count is a power of two, so that a mask can replace the modulo, and at least twice
  // the number of keys: 5 keys give 16 slots. Free slots therefore always remain, and the probing
  // below must end.
  std::size_t slots = 4;
  while (slots < 2 * info.accepted_keys.size()) slots *= 2;
  info.key_slots.assign(slots, 0);
  for (std::size_t k = 0; k < info.accepted_keys.size(); ++k) {
    std::size_t slot = MessageInfo::key_hash(info.accepted_keys[k]) & (slots - 1);
    while (info.key_slots[slot] != 0) slot = (slot + 1) & (slots - 1);
    // Stored as k + 1 because 0 marks an empty slot.
    info.key_slots[slot] = static_cast<std::uint16_t>(k + 1);
  }
  return info;
}

}  // namespace

const MessageInfo& message_info(const Descriptor* descriptor) {
  Registry& r = registry();
  // The lock is taken here and not in message_locked, which calls itself for nested types and
  // would block on a mutex it already holds.
  std::lock_guard lock(r.mutex);
  return message_locked(r, descriptor);
}

const EnumInfo& enum_info(const EnumDescriptor* descriptor) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return enum_locked(r, descriptor);
}

}  // namespace vk::protocol::detail
