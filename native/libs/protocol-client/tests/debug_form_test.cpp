/*
 * Checks the text that debug_form produces for a range of messages, and the conversions between
 * ClientEvent values, codes and variant names. The rendering cases sit in one table of builders
 * and exact expected strings, run by a single loop. Enum rendering and event conversion have tests
 * of their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol-client/debug_form.h"
#include "make_message.h"
#include "protocol-client/messages.h"

namespace vk::protocol {
namespace {

// The builder returns a pointer to the message, which lets one table mix message types.
struct Case {
  std::string name;
  MakeMessage make;
  std::string expected;
};

TEST(DebugForm, RendersRecordsAsTheLogShowsThem) {
  const std::vector<Case> cases = {
      {"operation", make<ApplicableOperation>([](auto& o) {
         // Fields left alone show both kinds of absence: updated_at has presence and reads None,
         // while the parameter's order has none and reads 0.
         fill_finder_killer(o);
         o.mutable_created_at()->set_seconds(1'714'979'289);
         o.add_parameters()->mutable_value()->set_boolean_val(true);
       }),
       "ApplicableOperation { id: 12, definition_id: 1004, definition_name: \"FinderKiller\", organization_id: None, "
       "student_id: None, name: \"FinderKiller\", description: Some(\"Kills all Finder windows\"), is_enabled: true, "
       "is_archived: false, require_administrator: false, valid_from: None, valid_to: None, created_at: "
       "Some(Timestamp { seconds: 1714979289, nanos: 0 }), updated_at: None, parameters: [Parameters { order: 0, "
       "value: Some(ParameterValue { value: Some(BooleanVal(true)) }) }], overrides_operation_id: None, "
       "operation_platform: [] }"},
      {"platform", make<OperationPlatform>([](auto& p) {
         // An optional field set to 0 must read Some(0), unlike the untouched min_version, which
         // reads None.
         p.set_id(-1);
         p.set_operation_id(0);
         p.set_max_version(14);
       }),
       "OperationPlatform { id: -1, operation_id: Some(0), os_id: 0, arch_id: 0, min_version: None, "
       "max_version: Some(14) }"},
      {"string array", make<ParameterValue>([](auto& v) {
         // Quotes and line breaks inside strings must come out escaped, keeping the record on one
         // line.
         v.mutable_string_array_val()->add_values("cmd+q");
         v.mutable_string_array_val()->add_values("say \"hi\"\n");
       }),
       "ParameterValue { value: Some(StringArrayVal(StringArray { values: [\"cmd+q\", \"say \\\"hi\\\"\\n\"] })) }"},
      {"integer", make<ParameterValue>([](auto& v) { v.set_integer_val(-3); }),
       "ParameterValue { value: Some(IntegerVal(-3)) }"},
      {"unset", make<ParameterValue>(), "ParameterValue { value: None }"},
      {"parameters without value", make<Parameters>([](auto& p) { p.set_order(2); }),
       "Parameters { order: 2, value: None }"},
      {"version response", make<CheckDeprecationResponse>([](auto& r) { r.set_is_deprecated(true); }),
       "CheckDeprecationResponse { is_deprecated: true }"},
      {"ping response", make<PingResponse>(), "PingResponse"},
      {"save response", make<SaveTextualAnswerResponse>(), "SaveTextualAnswerResponse"},
      {"floats", make<ClientLogEntry::DisplaySettings>([](auto& d) { d.set_pixel_ratio(2); }),
       "DisplaySettings { resolution_width: 0, resolution_height: 0, pixel_ratio: 2.0, color_depth: 0, count: 0 }"},
      {"definition", make<OperationDefinition>([](auto& d) {
         // Strings without presence show as "" when unset, not as None.
         d.set_name("HotkeyBlocker");
         auto* parameter = d.add_parameters();
         parameter->set_name("hotkeys");
         parameter->set_type(1);
         parameter->set_is_array(true);
       }),
       "OperationDefinition { id: 0, name: \"HotkeyBlocker\", description: \"\", parameters: [ParameterDefinition { "
       "id: 0, name: \"hotkeys\", description: \"\", type: 1, order: 0, is_array: true, is_optional: false }], "
       "created_at: None, updated_at: None }"},
  };
  // The case name is printed on a mismatch, since all cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(debug_form(*c.make()), c.expected) << c.name;
}

TEST(DebugForm, ShowsEnumFieldsByVariantName) {
  ClientLogEntry entry;
  entry.set_event(event::log::v1::CLIENT_EVENT_SERVER_COM_SUCCESS);
  // The cast stores a bare number, which the expected text shows as 9 where the event shows a
  // name.
  entry.set_exit_code(static_cast<ExitCode>(9));
  const std::string text = debug_form(entry);
  EXPECT_NE(text.find("exit_code: 9, event: ServerComSuccess,"), std::string::npos) << text;
}

TEST(ClientEvent, ConvertsCodesAndVariantNames) {
  int defined = 0;
  // Each defined code adds one. The sweep starts at -1 to take in a negative code and zero, and
  // the exact total means that adding or removing an event in this range requires updating the
  // count.
  for (int code = -1; code <= 60'000; ++code) defined += client_event_from_code(code).has_value();
  EXPECT_EQ(defined, 31);
  EXPECT_EQ(client_event_from_code(20001), event::log::v1::CLIENT_EVENT_CLIENT_INFO);
  // Gaps between defined codes, and the negated form of the valid 20001, must give no value.
  for (const int code : {20003, 20106, 20200, 20206, 20210, 20213, -20001}) {
    EXPECT_FALSE(client_event_from_code(code)) << code;
  }
  EXPECT_EQ(client_event_variant_name(event::log::v1::CLIENT_EVENT_UNSPECIFIED), "Unspecified");
  EXPECT_EQ(client_event_variant_name(event::log::v1::CLIENT_EVENT_ONLINE_RESOURCES_NAVIGATE_FAILURE),
            "OnlineResourcesNavigateFailure");
  EXPECT_EQ(client_event_from_variant_name("LockdownProcessTerminated"),
            event::log::v1::CLIENT_EVENT_LOCKDOWN_PROCESS_TERMINATED);
  // Matching is case-sensitive and takes the variant form only, so the full protobuf constant name
  // is refused as well.
  EXPECT_FALSE(client_event_from_variant_name("lockdownProcessTerminated"));
  EXPECT_FALSE(client_event_from_variant_name("CLIENT_EVENT_CLIENT_INFO"));
}

}  // namespace
}  // namespace vk::protocol
