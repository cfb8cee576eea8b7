#include "lockdown-shared/errors.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "lockdown-shared/json_records.h"

namespace vk::lockdown_shared {
namespace {

using Op = ActionRequiredError::OperationRequiresUserAction;
using Kill = ActionRequiredError::ManualProcessKillingRequired;

std::string to_json(const ActionRequiredError& error) {
  std::string out;
  json::Writer writer(out);
  error.write_json(writer);
  return out;
}

std::expected<ActionRequiredError, std::string> from_json(std::string_view text) {
  auto read = json::read_document(text, [](json::Reader& r) { return ActionRequiredError::read_json(r); });
  if (!read) return std::unexpected(read.error().text());
  return *read;
}

TEST(ActionRequiredError, MessagesDebugFormsAndJson) {
  struct Case {
    ActionRequiredError error;
    std::string message;
    std::string debug;
    std::string json;
  };
  const Case cases[] = {
      {Op{-5}, "Operation -5 requires user action", "OperationRequiresUserAction(-5)", R"({"OperationRequiresUserAction":-5})"},
      {Kill{"say \"x\"\n"}, "Manual process killing required for processes: say \"x\"\n",
       R"(ManualProcessKillingRequired("say \"x\"\n"))", R"({"ManualProcessKillingRequired":"say \"x\"\n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(c.error), c.debug);
    EXPECT_EQ(to_json(c.error), c.json);
    EXPECT_EQ(from_json(c.json), c.error);
  }
}

TEST(ActionRequiredError, ReadsOnlyTheObjectForm) {
  const std::pair<std::string, std::expected<ActionRequiredError, std::string>> cases[] = {
      {" { \"OperationRequiresUserAction\" : 7 } ", Op{7}},
      {R"({"OperationRequiresUserAction":-9223372036854775808})", Op{INT64_MIN}},
      {R"({"OperationRequiresUserAction":"7"})",
       std::unexpected("invalid type: string \"7\", expected i64 at line 1 column 34")},
      {R"({"OperationRequiresUserAction":7.5})",
       std::unexpected("invalid type: floating point `7.5`, expected i64 at line 1 column 34")},
      {R"({"OperationRequiresUserAction":9223372036854775808})",
       std::unexpected("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50")},
      {R"("OperationRequiresUserAction")",
       std::unexpected("invalid type: unit variant, expected newtype variant at line 1 column 29")},
      {R"({"OperationRequiresUserAction":1,"ManualProcessKillingRequired":"x"})",
       std::unexpected("expected value at line 1 column 33")},
      {R"({"ManualProcessKillingRequired":1})",
       std::unexpected("invalid type: integer `1`, expected a string at line 1 column 33")},
      {R"({"Other":1})",
       std::unexpected("unknown variant `Other`, expected `OperationRequiresUserAction` or "
                       "`ManualProcessKillingRequired` at line 1 column 8")},
      {R"({"Other":1)", std::unexpected("unknown variant `Other`, expected `OperationRequiresUserAction` or "
                                        "`ManualProcessKillingRequired` at line 1 column 8")},
      {"{}", std::unexpected("expected value at line 1 column 2")},
      {"{1:2}", std::unexpected("invalid type: integer `1`, expected variant identifier at line 1 column 2")},
      {"5", std::unexpected("expected value at line 1 column 1")},
      {"", std::unexpected("EOF while parsing a value at line 1 column 0")},
      {R"({"OperationRequiresUserAction":1)", std::unexpected("EOF while parsing an object at line 1 column 32")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(from_json(text), expected) << text;
}

TEST(ActionRequiredError, EqualValuesHashAlike) {
  const std::unordered_set<ActionRequiredError> set{Op{1}, Op{1}, Kill{"1"}, Op{2}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_NE(ActionRequiredError(Op{1}), ActionRequiredError(Kill{"1"}));
  EXPECT_EQ(ActionRequiredError(Kill{"a"}).hash(), ActionRequiredError(Kill{"a"}).hash());
}

}  // namespace
}  // namespace vk::lockdown_shared
