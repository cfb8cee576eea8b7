/*
 * Checks how an operation is built from its definition, how typed parameters are read back, and
 * what the built-in catalogue holds. The two halves meet in the parameter order: the builder is
 * addressed by index but stores a value under the definition's order, and the readers turn an
 * index into that order before they search the operation's entries. Failures are compared by their
 * exact message text, so rewording a message or reordering the checks in the library shows up
 * here. The catalogue is repeated as constant tables, and the built-in definitions and default
 * operations must both match them. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-core/operation_builder.h"
#include "lockdown-core/operation_definition_builder.h"
#include "lockdown-core/param_extractor.h"
#include "protocol-client/json_codec.h"
#include "runtime/runtime.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

// A definition with one parameter at index 0 (order 4), as the table of a case wants it.
OperationDefinition definition_with(bool is_array, bool is_optional) {
  // The index (0) and the order (4) differ, so code that confused the two would find no entry. The
  // type follows the array flag: a string array when it is set, otherwise a boolean.
  return OperationDefinitionBuilder(7, "Probe")
      .add_parameter_builder(
          ParameterDefinitionBuilder("p", is_array ? kStringArrayType : kBooleanType, 4, is_array, is_optional))
      .build();
}

// Makes an operation with a single entry by hand, bypassing the builder, so that a test can hold
// combinations such as a missing value or an order the definition does not know.
ApplicableOperation operation_with(std::int32_t order, std::optional<ParameterValue> value) {
  ApplicableOperation operation;
  auto& entry = *operation.add_parameters();
  entry.set_order(order);
  // An absent value leaves the field itself unset, whereas an empty ParameterValue sets the field
  // without choosing a kind. The readers tell these apart: "Parameter value not set" for the
  // first, "Required parameter not provided" for the second.
  if (value) *entry.mutable_value() = *value;
  return operation;
}

ParameterValue boolean(bool b) {
  ParameterValue value;
  value.set_boolean_val(b);
  return value;
}

// The array kind is selected inside the loop, so an empty list gives a value with no kind, the
// same as ParameterValue(), and not an empty array. The cases below that pass {} fail before the
// value is looked at.
ParameterValue strings(std::vector<std::string> texts) {
  ParameterValue value;
  for (auto& text : texts) value.mutable_string_array_val()->add_values(text);
  return value;
}

// For kinds without a helper of their own. The parameter is a plain function pointer, so a lambda
// passed here cannot capture. Calling a mutable accessor is enough to select a kind, even when
// nothing is added to it.
ParameterValue of_kind(void (*set)(ParameterValue&)) {
  ParameterValue value;
  set(value);
  return value;
}

TEST(OperationBuilder, DefinitionWithoutParameters) {
  const auto definition =
      OperationDefinitionBuilder(1004, "FinderKiller").description("Kills all Finder windows").build();
  const auto operation = OperationBuilder(definition).id(12).build();
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(operation->parameters_size(), 0);
  EXPECT_EQ(operation->id(), 12);
  EXPECT_EQ(operation->definition_id(), 1004);
  EXPECT_EQ(operation->definition_name(), "FinderKiller");
  // No name was given to the builder, so the operation takes the definition's.
  EXPECT_EQ(operation->name(), "FinderKiller");
  EXPECT_TRUE(operation->has_description());
  EXPECT_EQ(operation->description(), "Kills all Finder windows");
  EXPECT_TRUE(operation->is_enabled());
  EXPECT_FALSE(operation->require_administrator());
  // Both stamps must come from one reading of the clock; two readings could differ. They are
  // compared as bytes because generated protobuf messages have no equality operator.
  EXPECT_EQ(operation->created_at().SerializeAsString(), operation->updated_at().SerializeAsString());
  EXPECT_GT(operation->created_at().seconds(), 0);
  // With no parameters, index 0 is already one past the end, and 3 lies well beyond it. The setter
  // itself returns the error, so a bad index does not wait for build().
  for (const std::size_t index : {0u, 3u}) {
    const auto failed = OperationBuilder(definition).with_boolean_param(index, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CoreError::parameter_definition_by_index_not_found(index));
  }
  EXPECT_EQ(OperationBuilder(definition).with_string_array_param(0, {}).error().message(),
            "Parameter definition not found at index 0");
}

// In the mismatch text the expected side joins the element type of the setter called with the
// array flag of the definition. A string array definition given a boolean therefore reads
// "expected boolean array, found boolean".
TEST(OperationBuilder, ParameterErrors) {
  EXPECT_EQ(OperationBuilder(definition_with(true, false)).with_boolean_param(0, true).error().message(),
            "Parameter type mismatch: expected boolean array, found boolean");
  EXPECT_EQ(OperationBuilder(definition_with(false, false)).with_string_array_param(0, {"a"}).error().message(),
            "Parameter type mismatch: expected string, found string array");
  const auto hotkeys = OperationDefinitionBuilder(1001, "MacosHotkeyBlocker")
                           .add_parameter_builder(
                               ParameterDefinitionBuilder("hotkeys", kStringArrayType, 0, true, false))
                           .build();
  // A missing value can only be noticed at build(), once no more setters can follow. The message
  // gives the parameter's name and order. An optional parameter may be left out, as the next check
  // shows.
  EXPECT_EQ(OperationBuilder(hotkeys).build().error().message(),
            "Missing parameter: Required parameter 'hotkeys' (order=0) not provided");
  EXPECT_TRUE(OperationBuilder(definition_with(false, true)).build().has_value());
}

// Setting index 0 twice must leave one entry, stored under order 4 and holding the second value,
// false. Appending instead would give two entries, and the readers would then return the older
// one.
TEST(OperationBuilder, LaterValueReplacesEarlierAndIsKeyedByOrder) {
  auto builder = OperationBuilder(definition_with(false, false)).with_boolean_param(0, true);
  ASSERT_TRUE(builder.has_value());
  auto again = std::move(*builder).with_boolean_param(0, false);
  ASSERT_TRUE(again.has_value());
  const auto operation = std::move(*again).build();
  ASSERT_TRUE(operation.has_value());
  ASSERT_EQ(operation->parameters_size(), 1);
  EXPECT_EQ(operation->parameters(0).order(), 4);
  EXPECT_FALSE(operation->parameters(0).value().boolean_val());
}

// One row of the table below: the two flags shape the definition, and the index and operation are
// handed to the reader.
struct ReadCase {
  std::string_view name;
  bool is_array;
  bool is_optional;
  std::size_t index;
  ApplicableOperation operation;
  std::string_view error;  // the message, or empty when the read succeeds
  // Which reader is used; absent, the one that matches the definition's arrayness.
  std::optional<bool> reads_strings = std::nullopt;
};

// The parameterised tests are registered as "Cases/ParameterReads", so the plain tests further
// down can use the same suite name without a clash.
class ParameterReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParameterReads, FailWithTheirMessage) {
  const auto& c = GetParam();
  const auto definition = definition_with(c.is_array, c.is_optional);
  // The two readers return different result types, so each branch is a lambda called on the spot
  // that reduces its result to a string. Just the chosen one runs. Success becomes an empty
  // message, and the value read is not compared here; later tests do that.
  const auto message = c.reads_strings.value_or(c.is_array) ? [&] {
    auto read = get_string_array_param(c.operation, definition, c.index);
    return read ? std::string() : read.error().message();
  }()
                                  : [&] {
                                      auto read = get_boolean_param(c.operation, definition, c.index);
                                      return read ? std::string() : read.error().message();
                                    }();
  EXPECT_EQ(message, c.error);
}

// The last rows pin the order of the checks: index, optional flag, array flag, entry with the
// order, value present, kind of the value. For example, "arrayness_before_entry" reads strings
// from a boolean definition whose entry is also missing, and the array flag is reported. Row names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterReads,
    ::testing::Values(
        ReadCase{"boolean_ok", false, false, 0, operation_with(4, boolean(true)), ""},
        ReadCase{"strings_ok", true, false, 0, operation_with(4, strings({"a"})), ""},
        ReadCase{"index", false, false, 1, operation_with(4, boolean(true)),
                 "Parameter definition not found at index 1"},
        ReadCase{"optional_boolean", false, true, 0, operation_with(4, boolean(true)),
                 "Parameter type mismatch: expected required parameter of type boolean, found optional parameter of "
                 "type boolean"},
        ReadCase{"optional_strings", true, true, 0, operation_with(4, strings({})),
                 "Parameter type mismatch: expected required parameter of type string array, found optional "
                 "parameter of type string array"},
        ReadCase{"boolean_for_strings", true, false, 0, operation_with(4, boolean(true)),
                 "Parameter type mismatch: expected string array, found boolean"},
        ReadCase{"missing_entry", true, false, 0, operation_with(0, strings({})), "Parameter not found with order 4"},
        ReadCase{"no_value", false, false, 0, operation_with(4, std::nullopt), "Parameter value not set"},
        ReadCase{"unset_value", false, false, 0, operation_with(4, ParameterValue()),
                 "Required parameter not provided"},
        ReadCase{"string_for_boolean", false, false, 0,
                 operation_with(4, of_kind([](ParameterValue& v) { v.set_string_val("x"); })),
                 "Parameter type mismatch: expected boolean, found string"},
        ReadCase{"integer_array_for_boolean", false, false, 0,
                 operation_with(4, of_kind([](ParameterValue& v) { v.mutable_integer_array_val(); })),
                 "Parameter type mismatch: expected boolean, found integer array"},
        ReadCase{"integer_for_strings", true, false, 0,
                 operation_with(4, of_kind([](ParameterValue& v) { v.set_integer_val(1); })),
                 "Parameter type mismatch: expected string array, found integer"},
        // Several faults at once: the checks come in a fixed order, and the first one found is
        // the answer.
        ReadCase{"index_before_optional", false, true, 1, operation_with(0, std::nullopt),
                 "Parameter definition not found at index 1"},
        ReadCase{"optional_before_arrayness", true, true, 0, operation_with(0, std::nullopt),
                 "Parameter type mismatch: expected required parameter of type boolean, found optional parameter of "
                 "type boolean",
                 false},
        ReadCase{"arrayness_before_entry", false, false, 0, operation_with(0, std::nullopt),
                 "Parameter type mismatch: expected string array (array=true), found type with array=false", true},
        ReadCase{"entry_before_value", false, false, 0, operation_with(0, std::nullopt),
                 "Parameter not found with order 4"},
        ReadCase{"value_before_kind", true, false, 0, operation_with(4, ParameterValue()),
                 "Required parameter not provided"}),
    [](const auto& info) { return std::string(info.param.name); });

// The definition is consulted before the value. In the second read the entry does hold a boolean,
// as the reader wants, yet the definition's array flag turns it down.
TEST(ParameterReads, ArrayFlagOfABooleanReadIsChecked) {
  EXPECT_EQ(
      get_string_array_param(operation_with(4, boolean(true)), definition_with(false, false), 0).error().message(),
      "Parameter type mismatch: expected string array (array=true), found type with array=false");
  EXPECT_EQ(get_boolean_param(operation_with(4, boolean(true)), definition_with(true, false), 0).error().message(),
            "Parameter type mismatch: expected boolean (array=false), found type with array=true");
}

TEST(ParameterReads, FirstEntryWithTheOrderWins) {
  auto operation = operation_with(4, boolean(false));
  auto& second = *operation.add_parameters();
  second.set_order(4);
  *second.mutable_value() = boolean(true);
  // The entries hold false and then true, so a search that took the last one would return true. A
  // result holding an error never equals a plain value, so a failed read cannot pass as false.
  EXPECT_EQ(get_boolean_param(operation, definition_with(false, false), 0), false);
}

// The built-in catalogue, written out: every name and description exactly as the program must
// carry them.
struct CatalogueEntry {
  // Serves both as the definition's id and as the id of the default operation made from it.
  std::int64_t id;
  std::string_view name;
  std::string_view description;
};

// Rows are looked up by id, so their order does not matter, but the ids must stay distinct: the
// size comparison in the tests relies on it.
constexpr CatalogueEntry kCatalogue[] = {
    {1000, "Assessment",
     "Enter single-app mode and prevent students from accessing specific system features while taking an exam"},
    {1001, "MacosHotkeyBlocker", "Block hotkeys on Macos"},
    {1002, "MacosProcessMonitor", "Kill undesired processes during lockdown"},
    {1003, "DisplayConfiguration", "Set app presentation options and captures all displays but the current one"},
    {1004, "FinderKiller", "Kills all Finder windows"},
    {1005, "InstalledChecker", "Checks if the application is running from a standard installation location"},
    {1006, "TextReplacementBlocker", "Blocks native text replacement feature"},
    {1007, "SleepBlocker", "Blocks display, system, and disk idle sleep"},
    {1008, "PowerButtonBlocker",
     "Disables the immediate Screen Lock functions, preventing locking the screen with the power button"},
    {1009, "ScreenLockMonitor", "Monitors the screen lock event."},
    {1010, "AssistantBlocker", "Blocks macos assistant (Siri)"},
};

struct CatalogueParameter {
  // The id of the catalogue entry that owns the parameter.
  std::int64_t definition;
  std::string_view name;
  std::string_view description;
  std::int32_t type;
  bool is_array;
};

// The definitions test takes the first row for an id and expects exactly one parameter there.
// Giving a definition a second parameter means changing that test as well as this table.
constexpr CatalogueParameter kCatalogueParameters[] = {
    {1001, "hotkeys", "Hotkeys to block", 1, true},
    {1010, "block", "Block", 3, false},
};

TEST(BuiltinCatalogue, DefinitionsAreTheCatalogue) {
  const auto definitions = get_hardcoded_operation_definitions();
  // Equal sizes together with the lookup of each distinct id rule out extra definitions as well as
  // missing ones.
  ASSERT_EQ(definitions.size(), std::size(kCatalogue));
  for (const auto& entry : kCatalogue) {
    ASSERT_TRUE(definitions.contains(entry.id)) << entry.id;
    const auto& definition = definitions.at(entry.id);
    EXPECT_EQ(definition.id(), entry.id);
    EXPECT_EQ(definition.name(), entry.name) << entry.id;
    EXPECT_EQ(definition.description(), entry.description) << entry.id;
    // Definitions carry no timestamps, unlike the default operations built from them, which are
    // stamped.
    EXPECT_FALSE(definition.has_created_at()) << entry.id;
    EXPECT_FALSE(definition.has_updated_at()) << entry.id;
    const auto parameter = std::find_if(std::begin(kCatalogueParameters), std::end(kCatalogueParameters),
                                        [&](const auto& p) { return p.definition == entry.id; });
    // An entry without a row in the parameter table must have no parameters at all, so an
    // undeclared one fails here.
    if (parameter == std::end(kCatalogueParameters)) {
      EXPECT_EQ(definition.parameters_size(), 0) << entry.id;
      continue;
    }
    ASSERT_EQ(definition.parameters_size(), 1) << entry.id;
    const auto& actual = definition.parameters(0);
    EXPECT_EQ(actual.name(), parameter->name);
    EXPECT_EQ(actual.description(), parameter->description);
    EXPECT_EQ(actual.id(), 0);
    EXPECT_EQ(actual.type(), parameter->type);
    EXPECT_EQ(actual.order(), 0);
    EXPECT_EQ(actual.is_array(), parameter->is_array);
    EXPECT_FALSE(actual.is_optional());
  }
}

TEST(BuiltinCatalogue, DefaultOperationsAreOnePerCatalogueEntry) {
  const auto definitions = get_hardcoded_operation_definitions();
  const auto operations = hardcoded_default_operations();
  ASSERT_TRUE(operations.has_value());
  ASSERT_EQ(operations->size(), std::size(kCatalogue));
  for (const auto& entry : kCatalogue) {
    ASSERT_TRUE(operations->contains(entry.id)) << entry.id;
    const auto& operation = operations->at(entry.id);
    // A default operation reuses the catalogue id for both of its ids. The builder does not
    // require that: the first test gives operation 12 to definition 1004.
    EXPECT_EQ(operation.id(), entry.id);
    EXPECT_EQ(operation.definition_id(), entry.id);
    EXPECT_EQ(operation.definition_name(), entry.name);
    EXPECT_EQ(operation.name(), entry.name);
    EXPECT_EQ(operation.description(), entry.description);
    EXPECT_FALSE(operation.has_organization_id());
    EXPECT_FALSE(operation.has_student_id());
    EXPECT_FALSE(operation.has_valid_from());
    EXPECT_FALSE(operation.has_valid_to());
    EXPECT_FALSE(operation.has_overrides_operation_id());
    EXPECT_TRUE(operation.has_created_at());
    EXPECT_EQ(operation.created_at().SerializeAsString(), operation.updated_at().SerializeAsString());
    EXPECT_FALSE(operation.is_archived());
    EXPECT_FALSE(operation.require_administrator());
    EXPECT_EQ(operation.operation_platform_size(), 0);
    // Assessment is the one default that starts disabled.
    EXPECT_EQ(operation.is_enabled(), entry.name != "Assessment") << entry.id;
    EXPECT_EQ(operation.parameters_size(), entry.id == 1001 || entry.id == 1010 ? 1 : 0) << entry.id;
  }
  EXPECT_EQ(get_boolean_param(operations->at(1010), definitions.at(1010), 0), true);
  // Vectors compare element by element, so the order of the hotkeys is fixed too, not just the
  // set.
  EXPECT_EQ(get_string_array_param(operations->at(1001), definitions.at(1001), 0),
            (std::vector<std::string>{"cmd+w", "cmd+q", "cmd+opt+esc", "cmd+shift+q", "cmd+shift+opt+q", "cmd+ctrl+q",
                                      "cmd+tab"}));
  const auto json = protocol::to_json(operations->at(1001));
  ASSERT_TRUE(json.has_value());
  // The usual protobuf JSON mapping leaves out fields at their default. Here a false flag, and
  // below it an order of 0, must still be written.
  EXPECT_NE(json->find(R"("requireAdministrator":false)"), std::string::npos);
  // The searched text stops after the second hotkey, so this checks the nesting and the field
  // names; the full list was compared above.
  EXPECT_NE(json->find(R"("parameters":[{"order":0,"value":{"stringArrayVal":{"values":["cmd+w","cmd+q",)"),
            std::string::npos)
      << *json;
}

TEST(BuiltinCatalogue, ApplicableOperationsAreTheDefaultsForAnyone) {
  runtime::Runtime runtime(1);
  // The first pair spells out the type and the second takes it by deduction. Neither a zero pair
  // nor a negative organization may change the result.
  for (const auto& [organization, student] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-5, 42}}) {
    const auto operations = runtime.block_on(get_applicable_operations(organization, student));
    // This is the size of the catalogue, written as a number, so a new catalogue row must be
    // counted here too.
    EXPECT_EQ(operations.size(), 11u);
    EXPECT_TRUE(operations.contains(1005));
  }
}

}  // namespace
}  // namespace vk::lockdown_core
