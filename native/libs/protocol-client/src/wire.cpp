/*
 * Encodes protobuf messages, measures their encoded length and decodes them with descriptive
 * errors. Encoding and measuring both go through with_positive_zeros, so they see the same
 * normalized message and agree on its size. Decoding makes two passes: Checker walks the bytes
 * against the descriptor to find and describe a fault, and only then does libprotobuf parse them
 * into the message. A failure gathers field names as the recursion unwinds, and decode joins them
 * into the error text.
 */
#include "protocol-client/wire.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "json/utf8.h"
#include "message_info.h"

namespace vk::protocol {

namespace {

using detail::FieldInfo;
using detail::Kind;
using detail::MessageInfo;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Nested groups and messages are followed this deep at most.
constexpr int kRecursionLimit = 100;

enum WireType {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5
};

// Indexed by wire type, so the order must match WireType. The key check in Checker::message
// refuses 6 and 7 before any lookup.
constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Whether a singular float or double field (here or nested) holds -0.0, which libprotobuf
// would write although it compares equal to the default.
bool holds_negative_zero(const Message& m, const MessageInfo& info) {
  // The flag is worked out per type, which spares most of the reflection walk for types that
  // cannot hold such a value.
  if (!info.may_hold_negative_zero) return false;
  const auto* r = m.GetReflection();
  for (const FieldInfo& f : info.fields) {
    // clear_negative_zero must skip the same fields, or a zero found here could survive in the
    // copy.
    if (f.repeated || f.map || f.oneof != nullptr) continue;
    if (f.kind == Kind::Message) {
      if (r->HasField(m, f.field) && holds_negative_zero(r->GetMessage(m, f.field), *f.message)) return true;
    } else if (f.presence) {
      continue;
    } else if (f.kind == Kind::Float) {
      const float v = r->GetFloat(m, f.field);
      // -0.0 compares equal to 0, so only the sign bit tells them apart.
      if (v == 0 && std::signbit(v)) return true;
    } else if (f.kind == Kind::Double) {
      const double v = r->GetDouble(m, f.field);
      if (v == 0 && std::signbit(v)) return true;
    }
  }
  return false;
}

void clear_negative_zero(Message& m, const MessageInfo& info) {
  const auto* r = m.GetReflection();
  for (const FieldInfo& f : info.fields) {
    if (f.repeated || f.map || f.oneof != nullptr) continue;
    if (f.kind == Kind::Message) {
      // MutableMessage would create an absent nested message, which would then be encoded as
      // present; hence the HasField test.
      if (r->HasField(m, f.field)) clear_negative_zero(*r->MutableMessage(&m, f.field), *f.message);
    } else if (f.presence) {
      continue;
    } else if (f.kind == Kind::Float && r->GetFloat(m, f.field) == 0) {
      r->SetFloat(&m, f.field, 0.0F);
    } else if (f.kind == Kind::Double && r->GetDouble(m, f.field) == 0) {
      r->SetDouble(&m, f.field, 0.0);
    }
  }
}

// The message itself, or a copy with every -0.0 replaced by +0.0.
template <typename Use>
auto with_positive_zeros(const Message& message, Use&& use) {
  const MessageInfo& info = detail::message_info(message.GetDescriptor());
  if (!holds_negative_zero(message, info)) return use(message);
  // The caller's message is const, so the change is made on a copy of the same concrete type. The
  // copy dies on return, so the result of use must not point into it.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  clear_negative_zero(*copy, info);
  return use(*copy);
}

// A decoding failure: the description and the fields it arose in, innermost first.
struct DecodeFailure {
  std::string description;
  std::vector<std::string> fields;
};

// Walks the encoding of one message the way a strict decoder reads it, without storing
// anything, and reports the first fault.
class Checker {
 public:
  explicit Checker(std::string_view bytes) : in_(bytes) {}

  // The fields of a message up to the end of the input (or up to the end-group key of
  // `group_tag`, when it is not 0).
  std::optional<DecodeFailure> message(const Descriptor* descriptor, int depth, std::uint32_t group_tag = 0) {
    // Depth starts at 0 and grows by one for each nested message or group, so depth 100 is
    // accepted and 101 refused. This also bounds the checker's own recursion.
    if (depth > kRecursionLimit) return fail("recursion limit reached");
    while (!in_.empty()) {
      auto key = varint();
      if (!key) return fail("invalid varint");
      if (*key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", *key));
      // The low three bits are the wire type and the rest the field number: key 0x0A is field 1,
      // length-delimited.
      const auto wire_type = static_cast<int>(*key & 7);
      if (wire_type > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire_type));
      const auto tag = static_cast<std::uint32_t>(*key >> 3);
      if (tag == 0) return fail("invalid tag value: 0");
      if (wire_type == kEndGroup) {
        // Outside a group group_tag is 0, and tag 0 was refused above, so a stray end-group key
        // fails here.
        if (tag != group_tag) return fail("unexpected end group tag");
        return std::nullopt;
      }
      // Inside an unknown group there is no descriptor, so its fields are skipped by wire type
      // alone.
      const FieldDescriptor* field = descriptor ? descriptor->FindFieldByNumber(static_cast<int>(tag)) : nullptr;
      if (auto failure = field ? known(field, wire_type, depth) : skip(wire_type, tag, depth)) {
        // Each level adds its own name after the inner call has failed, which gives the
        // innermost-first order.
        if (field) failure->fields.push_back(fmt::format("{}.{}", descriptor->name(), field->name()));
        return failure;
      }
    }
    if (group_tag != 0) return fail("invalid varint");  // the end-group key is missing
    return std::nullopt;
  }

 private:
  static std::optional<DecodeFailure> fail(std::string description) {
    return DecodeFailure{std::move(description), {}};
  }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (in_.empty()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(in_.front());
      in_.remove_prefix(1);
      // Nine bytes supply 63 bits, so the tenth may add only one; a larger value would not fit in
      // 64 bits.
      if (i == 9 && byte > 1) return std::nullopt;
      // Groups of seven bits arrive lowest first: AC 02 gives 44 + (2 << 7) = 300.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> take(std::size_t count) {
    if (in_.size() < count) return std::nullopt;
    auto taken = in_.substr(0, count);
    in_.remove_prefix(count);
    return taken;
  }

  // The bytes of a length-delimited value, or the fault.
  std::expected<std::string_view, std::string> length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected("invalid varint");
    // Compared at 64 bits, before the narrowing to size_t, so a huge length cannot wrap to a small
    // one.
    if (*length > in_.size()) return std::unexpected("buffer underflow");
    return *take(static_cast<std::size_t>(*length));
  }

  static int wire_type_of(const FieldDescriptor* field) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
      case FieldDescriptor::CPPTYPE_MESSAGE: return kLengthDelimited;
      case FieldDescriptor::CPPTYPE_FLOAT: return kThirtyTwoBit;
      case FieldDescriptor::CPPTYPE_DOUBLE: return kSixtyFourBit;
      default:
        switch (field->type()) {
          case FieldDescriptor::TYPE_FIXED32:
          case FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
          case FieldDescriptor::TYPE_FIXED64:
          case FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
          default: return kVarint;
        }
    }
  }

  std::optional<DecodeFailure> known(const FieldDescriptor* field, int wire_type, int depth) {
    const int expected = wire_type_of(field);
    // A repeated scalar is accepted both packed and one by one, however the schema declares it.
    const bool packed = field->is_packable() && wire_type == kLengthDelimited;
    if (wire_type != expected && !packed) {
      return fail(
          fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[wire_type], kWireTypeNames[expected]));
    }
    // Only scalars of fixed or varint form get here, never a group, so the tag passed as 0 is not
    // used.
    if (wire_type != kLengthDelimited) return skip(wire_type, 0, depth);
    auto body = length_delimited();
    if (!body) return fail(body.error());
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The nested checker sees just the body, so an inner field cannot read past its parent's
      // length, while this one already stands after it.
      Checker nested(*body);
      return nested.message(field->message_type(), depth + 1);
    }
    // Only string fields need UTF-8; bytes fields and packed lists pass this stage on their length
    // alone.
    if (field->type() == FieldDescriptor::TYPE_STRING && !json::valid_utf8(*body)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return std::nullopt;
  }

  std::optional<DecodeFailure> skip(int wire_type, std::uint32_t tag, int depth) {
    switch (wire_type) {
      case kVarint:
        if (!varint()) return fail("invalid varint");
        return std::nullopt;
      case kSixtyFourBit:
        if (!take(8)) return fail("buffer underflow");
        return std::nullopt;
      case kThirtyTwoBit:
        if (!take(4)) return fail("buffer underflow");
        return std::nullopt;
      case kLengthDelimited: {
        auto body = length_delimited();
        if (!body) return fail(body.error());
        return std::nullopt;
      }
      default:  // a start group: its fields, unknown, up to the matching end group
        // Runs on this same checker, so the position continues after the group's end key.
        return message(nullptr, depth + 1, tag);
    }
  }

  std::string_view in_;
};

}  // namespace

void encode(const Message& message, std::string& out) {
  // Appends, keeping whatever out already holds.
  with_positive_zeros(message, [&](const Message& m) { m.AppendToString(&out); });
}

std::string encode(const Message& message) {
  std::string out;
  encode(message, out);
  return out;
}

std::size_t encoded_length(const Message& message) {
  // Measuring the original instead would count a -0.0 field that encode leaves out.
  return with_positive_zeros(message, [](const Message& m) { return m.ByteSizeLong(); });
}

std::expected<void, std::string> decode(std::string_view bytes, Message& message) {
  Checker checker(bytes);
  // Runs before message is touched, so a fault found here leaves its contents unchanged.
  if (auto failure = checker.message(message.GetDescriptor(), 0)) {
    std::string text = "failed to decode Protobuf message: ";
    for (const std::string& field : failure->fields) text += field + ": ";
    text += failure->description;
    return std::unexpected(std::move(text));
  }
  // Replaces the previous contents of message; fields are not merged into them.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected("failed to decode Protobuf message: invalid message");
  }
  return {};
}

}  // namespace vk::protocol
