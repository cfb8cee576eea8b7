/*
 * Checks the Protobuf wire encoding and decoding byte by byte, with the bytes written as
 * hexadecimal text. Encoding runs over a table of message factories and compares both the bytes
 * and the length computed separately. Decoding runs over a table of inputs whose expected text is
 * either the decoded flag or the full error message, so the wording of errors is fixed here too.
 * The helpers hex and bytes convert between the two forms and are used by both directions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "make_message.h"
#include "protocol-client/messages.h"
#include "protocol-client/wire.h"

namespace vk::protocol {
namespace {

using google::protobuf::Message;

// Two digits a byte with single spaces between and none at the end, so no bytes give the empty
// text that the tables expect for an empty message.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    // char may be signed: without the cast, ff would be -1 and index outside the digits.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// The inverse of hex. It steps three characters at a time, two digits and a separator, so a
// trailing space does no harm; text that is not hexadecimal makes stoi throw.
std::string bytes(std::string_view hex_text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 3) {
    out += static_cast<char>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The row holds a factory, not a message, so each message is built only when its row runs.
struct EncodeCase {
  std::string name;
  MakeMessage make;
  std::string expected;  // hexadecimal
};

TEST(Wire, EncodesWithTheStricterRules) {
  const std::string hash(64, 'a');
  // An example of reading a row: in "0a 03 80 01 01", 0a is field 1 with a length, 03 its three
  // bytes, 80 01 the key 128 (field 16, varint) and 01 the index. Negative integers and enums take
  // ten bytes, being sign-extended to 64 bits.
  const std::vector<EncodeCase> cases = {
      {"absent entry", make<StreamClientLogRequest>(), ""},
      {"default entry", make<StreamClientLogRequest>([](auto& r) { r.mutable_entry(); }), "0a 00"},
      {"index only", make<StreamClientLogRequest>([](auto& r) { r.mutable_entry()->set_index(1); }), "0a 03 80 01 01"},
      {"negative client type", make<ClientLogEntry>([](auto& e) { e.set_client_type(static_cast<ClientType>(-1)); }),
       "68 ff ff ff ff ff ff ff ff ff 01"},
      {"negative zero pixel ratio is left out",
       make<ClientLogEntry>([](auto& e) { e.mutable_display_settings()->set_pixel_ratio(-0.0F); }), "52 00"},
      {"negative zero latitude is left out",
       make<StreamClientLogRequest>([](auto& r) { r.mutable_entry()->mutable_location()->set_city_lat(-0.0F); }),
       "0a 02 7a 00"},
      {"NaN pixel ratio is written", make<ClientLogEntry::DisplaySettings>([](auto& d) {
         // NaN is not equal to zero, so unlike -0.0 it counts as a value. 1d is field 3 with four
         // bytes, lowest first.
         d.set_pixel_ratio(std::numeric_limits<float>::quiet_NaN());
       }),
       "1d 00 00 c0 7f"},
      {"strings, booleans, timestamp", make<ClientLogEntry>([](auto& e) {
         // Fields go out by number, not in the order they were set: the timestamp (3a, field 7)
         // precedes the boolean (58, field 11).
         e.set_session_id("s");
         e.set_touch_enabled(true);
         e.mutable_timestamp()->set_nanos(1);
       }),
       "0a 01 73 3a 02 10 01 58 01"},
      {"empty version request", make<CheckDeprecationRequest>(), ""},
      {"version request", make<CheckDeprecationRequest>([&](auto& r) {
         r.set_exam_id(42);
         r.set_hash(hash);
         r.set_student_email("abc@de.fgh");
       }),
       "08 2a 12 40 " + hex(hash) + " 1a 0a " + hex("abc@de.fgh")},  // 80 bytes
      {"negative exam id", make<CheckDeprecationRequest>([](auto& r) { r.set_exam_id(-1); }),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"ping request", make<PingRequest>(), ""},
      {"empty save request", make<SaveTextualAnswerRequest>(), ""},
      {"save request", make<SaveTextualAnswerRequest>([](auto& r) {
         // Lengths nest: 1a 10 opens an answer of 16 bytes, 2 for the question id, 12 for the
         // block with its own prefix 12 0a, and 2 for the version, which comes last although it
         // was set before the block.
         r.set_exam_id(5);
         r.set_student_id(9);
         auto* answer = r.mutable_answer();
         answer->set_question_id(17);
         answer->set_version(2);
         auto* block = answer->add_answer_blocks();
         block->set_block_id(1);
         block->set_type(assignment::answer::v1::ANSWER_BLOCK_TYPE_HTML);
         block->set_body("Hi");
         block->set_word_count(1);
       }),
       "08 05 10 09 1a 10 08 11 12 0a 08 01 10 01 1a 02 48 69 20 01 18 02"},
      {"version 0 and an all-default block", make<TextualAnswer>([](auto& a) { a.add_answer_blocks(); }), "12 00"},
  };
  for (const auto& c : cases) {
    const auto message = c.make();
    const std::string encoded = encode(*message);
    EXPECT_EQ(hex(encoded), c.expected) << c.name;
    // A nested message's length precedes its bytes, so a computed length that differs from the
    // bytes written would corrupt the output.
    EXPECT_EQ(encoded_length(*message), encoded.size()) << c.name;
  }
}

// "x" is 78; the empty ping adds nothing and the exam id adds 08 01, so what was in the buffer
// must survive both calls.
TEST(Wire, EncodingAppendsToTheBuffer) {
  std::string out = "x";
  PingRequest ping;
  encode(ping, out);
  CheckDeprecationRequest request;
  request.set_exam_id(1);
  encode(request, out);
  EXPECT_EQ(hex(out), "78 08 01");
}

struct DecodeCase {
  std::string input;     // hexadecimal
  std::string expected;  // the decoded value, or the error text
};

TEST(Wire, DecodesVersionResponsesStrictly) {
  std::string deep_groups;
  // Each 1b opens another group inside the last. A single unclosed one fails with "invalid
  // varint", so 101 of them show that the depth limit strikes before the input runs out.
  for (int i = 0; i < 101; ++i) deep_groups += "1b ";
  // Any varint but zero is true, the last occurrence of a field wins, and unknown fields are
  // skipped yet still checked: "12 05 61" promises five bytes and has one. The key 80 80 80 80 10
  // is 16 << 28 = 4294967296, one more than 32 bits hold.
  const std::vector<DecodeCase> cases = {
      {"08 01", "true"},
      {"08 00", "false"},
      {"", "false"},
      {"08 02", "true"},
      {"08 01 08 00", "false"},
      {"10 05", "false"},
      {"1b 08 01 1c", "false"},
      {"0a 00",
       "failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"0d 00 00 00 00",
       "failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid wire "
       "type: ThirtyTwoBit (expected Varint)"},
      {"08", "failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid varint"},
      {"08 ff ff ff ff ff ff ff ff ff 02",
       "failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: "
       "invalid varint"},
      {"0f", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"80 80 80 80 10", "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"12 05 61", "failed to decode Protobuf message: buffer underflow"},
      {"12 85", "failed to decode Protobuf message: invalid varint"},
      {"11 00 00", "failed to decode Protobuf message: buffer underflow"},
      {"1b 24", "failed to decode Protobuf message: unexpected end group tag"},
      {"1b", "failed to decode Protobuf message: invalid varint"},
      {deep_groups, "failed to decode Protobuf message: recursion limit reached"},
  };
  for (const auto& c : cases) {
    CheckDeprecationResponse response;
    // Starts from true, so the rows that expect false without the field present show that decoding
    // resets the message first.
    response.set_is_deprecated(true);
    auto decoded = decode(bytes(c.input), response);
    EXPECT_EQ(decoded ? (response.is_deprecated() ? "true" : "false") : decoded.error(), c.expected) << c.input;
  }
}

TEST(Wire, NamesTheFieldsAnErrorAroseIn) {
  StreamClientLogRequest request;
  // 0a 03 is an entry of three bytes, in it 0a 01 a session id of one byte, ff, which never occurs
  // in UTF-8. The error names the inner field before the outer one.
  auto decoded = decode(bytes("0a 03 0a 01 ff"), request);
  EXPECT_EQ(decoded.error(),
            "failed to decode Protobuf message: ClientLogEntry.session_id: "
            "StreamClientLogRequest.entry: invalid string value: data is not UTF-8 encoded");
  // Tries an empty body and one with a string, a varint and a four-byte value; all three responses
  // must accept both.
  for (const std::string& body : {std::string(), bytes("0a 03 61 62 63 18 05 25 00 00 80 3f")}) {
    PingResponse ping;
    StreamClientLogResponse log;
    SaveTextualAnswerResponse save;
    EXPECT_TRUE(decode(body, ping));
    EXPECT_TRUE(decode(body, log));
    EXPECT_TRUE(decode(body, save));
  }
}

}  // namespace
}  // namespace vk::protocol
