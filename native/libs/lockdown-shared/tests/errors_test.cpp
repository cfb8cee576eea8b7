/*
 * Pins the exact wording of the lockdown error types: their messages, their debug forms and, for
 * ActionRequiredError, the JSON it is written to and read from. Each test builds its values
 * locally and compares them with literal text, so the tests depend on no order among themselves.
 * ActionRequiredError goes through two small JSON helpers, one for each direction, and the reading
 * helper turns failures into plain text that a table can hold. OsInteractionError and
 * ClipboardError share one table checker, which also ties each row's position to the numeric value
 * of its kind.
 */
#include "lockdown-shared/errors.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace vk::lockdown_shared {
namespace {

using Op = ActionRequiredError::OperationRequiresUserAction;
using Kill = ActionRequiredError::ManualProcessKillingRequired;

// The writer puts its output into the string it was given, so the string is declared first and
// outlives it.
std::string to_json(const ActionRequiredError& error) {
  std::string out;
  json::Writer writer(out);
  error.write_json(writer);
  return out;
}

// Flattens a parse failure to its text, position included, so that a test can compare a success or
// a failure with a single equality check.
std::expected<ActionRequiredError, std::string> from_json(std::string_view text) {
  auto read = json::read_document(text, [](json::Reader& r) { return ActionRequiredError::read_json(r); });
  if (!read) return std::unexpected(read.error().text());
  return *read;
}

TEST(ActionRequiredError, MessagesDebugFormsAndJson) {
  // One error with its three renderings. The JSON text serves both ways: as the expected output of
  // writing and as the input of reading.
  struct Case {
    ActionRequiredError error;
    std::string message;
    std::string debug;
    std::string json;
  };
  // The second row shows where escaping applies. The message carries the process text as it is,
  // with real quotes and a real line break, while the debug form and the JSON escape them: in
  // those raw literals \n is a backslash followed by the letter n.
  const Case cases[] = {
      {Op{-5}, "Operation -5 requires user action", "OperationRequiresUserAction(-5)",
       R"({"OperationRequiresUserAction":-5})"},
      {Kill{"say \"x\"\n"}, "Manual process killing required for processes: say \"x\"\n",
       R"(ManualProcessKillingRequired("say \"x\"\n"))", R"({"ManualProcessKillingRequired":"say \"x\"\n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(c.error), c.debug);
    EXPECT_EQ(to_json(c.error), c.json);
    // Comparing the result directly with an error value also covers failure: a result holding
    // parse error text is never equal to it.
    EXPECT_EQ(from_json(c.json), c.error);
  }
}

TEST(ActionRequiredError, ReadsOnlyTheObjectForm) {
  // The columns count from 1 and show how far the reader got. In the row with the value "7", the
  // value takes columns 32 to 34, and the error names 34, its last character. An unknown name is
  // reported at its closing quote, column 8 for "Other", before the value is looked at, so the row
  // lacking the closing brace gives the same error. A second key fails at the comma, column 33,
  // because the object may hold just one variant. The integer rows mark the range: INT64_MIN is
  // read, and one above INT64_MAX is refused.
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
      {R"({"Other":1})", std::unexpected("unknown variant `Other`, expected `OperationRequiresUserAction` or "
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
  // The repeated Op{1} collapses into one entry, leaving Op{1}, Kill{"1"} and Op{2}, hence three.
  // This needs equality and the hash to agree, since a set finds duplicates through both.
  const std::unordered_set<ActionRequiredError> set{Op{1}, Op{1}, Kill{"1"}, Op{2}};
  EXPECT_EQ(set.size(), 3u);
  // The payloads look alike, the number 1 and the text "1", but the variant counts in the
  // comparison.
  EXPECT_NE(ActionRequiredError(Op{1}), ActionRequiredError(Kill{"1"}));
  EXPECT_EQ(ActionRequiredError(Kill{"a"}).hash(), ActionRequiredError(Kill{"a"}).hash());
}

// One table row for an error type that has a kind, a message and a debug form. The two texts are
// views, so they must point at storage that outlives the row; the string literals used in the
// tables do.
template <class Error>
struct TextCase {
  Error error;
  std::string_view message;
  std::string_view debug;
};

// The cases list every variant in declaration order, so a row out of place in a table shows too.
template <class Error, std::size_t N>
void expect_in_order(const TextCase<Error> (&cases)[N]) {
  // The array is taken by reference so that its length is deduced and no row count has to be
  // passed.
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [error, message, debug] = cases[i];
    // Row 0 must hold the kind with value 0, row 1 the kind with value 1, and so on, so the kinds
    // have to be numbered from zero without gaps. The debug text is streamed to name the row that
    // failed.
    EXPECT_EQ(static_cast<std::size_t>(error.kind()), i) << debug;
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(tracing::debug_string(error), debug);
  }
}

TEST(ProcessValidationError, DebugFormsAreTheVariantNames) {
  // These variants carry no detail, so the expected form is the bare name, without parentheses.
  const std::vector<std::pair<ProcessValidationError, std::string>> cases = {
      {ProcessValidationError::InvalidSignature, "InvalidSignature"},
      {ProcessValidationError::NotSigned, "NotSigned"},
      {ProcessValidationError::ExecutableInaccessible, "ExecutableInaccessible"},
  };
  for (const auto& [error, name] : cases) EXPECT_EQ(tracing::debug_string(error), name);
}

TEST(OsInteractionError, MessagesAndDebugFormsOfEveryVariant) {
  using K = OsInteractionError::Kind;
  // A row with a detail expects it in the message, and quoted within parentheses in the debug
  // form; a row without one expects a fixed message and the bare name. The detail mostly follows a
  // colon, but InvalidHKey, KeyNotFound and KeycodeEmpty work it into the sentence. Comparison is
  // exact, so the letter case matters: some messages start in lower case, such as the one for
  // Registry.
  const TextCase<OsInteractionError> cases[] = {
      {{K::Registry}, "registry operation failed", "Registry"},
      {{K::InvalidHKey, "HKXX"}, "Conversion error: 'HKXX' is not a valid HKEY.", R"(InvalidHKey("HKXX"))"},
      {{K::OpenKeyError, "d"}, "Failed to open registry key: d", R"(OpenKeyError("d"))"},
      {{K::QueryValueError, "d"}, "Failed to query registry value: d", R"(QueryValueError("d"))"},
      {{K::DeleteValueError, "d"}, "Failed to delete registry value: d", R"(DeleteValueError("d"))"},
      {{K::DeleteKeyError, "d"}, "Failed to delete registry key: d", R"(DeleteKeyError("d"))"},
      {{K::CreateKeyError, "d"}, "Failed to create registry key: d", R"(CreateKeyError("d"))"},
      {{K::SetValueError, "d"}, "Failed to set registry value: d", R"(SetValueError("d"))"},
      {{K::GetEnvError, "d"}, "Failed to get environment variable: d", R"(GetEnvError("d"))"},
      {{K::NoValueName}, "No value name", "NoValueName"},
      {{K::InvalidValueType}, "Invalid value type", "InvalidValueType"},
      {{K::InvalidValueData}, "Invalid value data", "InvalidValueData"},
      {{K::OpenServiceManagerError, "d"}, "Failed to open service manager: d", R"(OpenServiceManagerError("d"))"},
      {{K::OpenServiceError, "d"}, "Failed to open service: d", R"(OpenServiceError("d"))"},
      {{K::QueryServiceStatusError, "d"}, "Failed to query service status: d", R"(QueryServiceStatusError("d"))"},
      {{K::StartServiceError, "d"}, "Failed to start service: d", R"(StartServiceError("d"))"},
      {{K::StopServiceError, "d"}, "Failed to stop service: d", R"(StopServiceError("d"))"},
      {{K::OpenProcessFailed, "d"}, "Failed to open process: d", R"(OpenProcessFailed("d"))"},
      {{K::SystemDirectoriesNotFound, "d"}, "Cannot find system directories: d", R"(SystemDirectoriesNotFound("d"))"},
      {{K::CodeSignVerificationFailed, "d"}, "Failed to verify code sign: d", R"(CodeSignVerificationFailed("d"))"},
      {{K::CodeSignVerificationCreationFailed, "d"},
       "Failed to create code sign verifier: d",
       R"(CodeSignVerificationCreationFailed("d"))"},
      {{K::ProcessStartFailed, "d"}, "Failed to start process: d", R"(ProcessStartFailed("d"))"},
      {{K::ProcessTerminateFailed, "d"}, "Failed to terminate process: d", R"(ProcessTerminateFailed("d"))"},
      {{K::ProcessCheckFailed, "d"}, "Failed to check process: d", R"(ProcessCheckFailed("d"))"},
      {{K::ProcessesTerminateFailed, "d"}, "Failed to terminate processes: d", R"(ProcessesTerminateFailed("d"))"},
      {{K::SystemProcessTerminationAttempt, "d"},
       "An attempt to terminate a system process: d",
       R"(SystemProcessTerminationAttempt("d"))"},
      {{K::CloseHandleFailed, "d"}, "Failed to close process handle: d", R"(CloseHandleFailed("d"))"},
      {{K::ResetCoreGraphicsFailed, "d"}, "failed to reset CoreGraphics: d", R"(ResetCoreGraphicsFailed("d"))"},
      {{K::CreateToolhelp32SnapshotFailed, "d"},
       "Failed to create toolhelp snapshot, with error: d",
       R"(CreateToolhelp32SnapshotFailed("d"))"},
      {{K::EventTapCreation}, "Failed to create event tap", "EventTapCreation"},
      {{K::RunLoopSourceCreation}, "Failed to create runloop source", "RunLoopSourceCreation"},
      {{K::KeyNotFound, "f13"}, "Failed to find key f13 in EVENT_KEYS_MAP", R"(KeyNotFound("f13"))"},
      {{K::KeycodeEmpty, "cmd+shift"}, "There is no keycode in hotkey cmd+shift", R"(KeycodeEmpty("cmd+shift"))"},
      {{K::HotkeyBlockerStopSignalFailed},
       "Failed to send hotkey blocker stop signal",
       "HotkeyBlockerStopSignalFailed"},
      {{K::ProcessHandleWithoutExe}, "Process handle doesn't have an executable path", "ProcessHandleWithoutExe"},
      {{K::ComInitializationFailed, "d"}, "COM initialization failed: d", R"(ComInitializationFailed("d"))"},
      {{K::ComOperationFailed, "d"}, "COM operation failed: d", R"(ComOperationFailed("d"))"},
      {{K::UpdateOperationFailed, "d"}, "Windows update operation failed: d", R"(UpdateOperationFailed("d"))"},
      {{K::UserTokenError, "d"}, "user token operation failed: d", R"(UserTokenError("d"))"},
      {{K::EnvironmentBlockError, "d"}, "environment block operation failed: d", R"(EnvironmentBlockError("d"))"},
      {{K::WmiError, "d"}, "windows management instrumentation operation failed: d", R"(WmiError("d"))"},
      {{K::PowerManagementError, "d"}, "power management operation failed: d", R"(PowerManagementError("d"))"},
      {{K::WindowError, "d"}, "window operation failed: d", R"(WindowError("d"))"},
  };
  // Together with the position check this proves full coverage: if there are as many rows as
  // variants and row i holds kind i, no variant is missing or listed twice. Adding a variant
  // without a row stops the build.
  static_assert(std::size(cases) == OsInteraction::variants.size());
  expect_in_order(cases);
}

TEST(OsInteractionError, DetailsAreQuotedAndDroppedWhereTheVariantHasNone) {
  using K = OsInteractionError::Kind;
  // The detail contains quotes and a line break, to show that the message passes them through
  // unchanged while the debug form escapes them.
  const OsInteractionError quoted{K::OpenProcessFailed, "pid \"7\"\n"};
  EXPECT_EQ(quoted.message(), "Failed to open process: pid \"7\"\n");
  EXPECT_EQ(tracing::debug_string(quoted), R"(OpenProcessFailed("pid \"7\"\n"))");
  // A detail given to a variant that takes none has no effect on equality: both values compare
  // equal.
  EXPECT_EQ(OsInteractionError(K::EventTapCreation, "ignored"), OsInteractionError(K::EventTapCreation));
  // Braces in a detail must come out literally, not be taken for a formatting placeholder.
  EXPECT_EQ(OsInteractionError(K::KeyNotFound, "{}").message(), "Failed to find key {} in EVENT_KEYS_MAP");
  // The same detail under two kinds must still compare unequal.
  EXPECT_NE(OsInteractionError(K::KeyNotFound, "a"), OsInteractionError(K::KeycodeEmpty, "a"));
}

TEST(ClipboardError, MessagesAndDebugFormsOfEveryVariant) {
  using K = ClipboardError::Kind;
  // The last row has an empty detail, which is still printed: the message keeps the colon and the
  // space after it, and the debug form shows a pair of empty quotes in parentheses, unlike a
  // variant that has no detail at all.
  const TextCase<ClipboardError> cases[] = {
      {{K::CreateClipboardContextFailed, "no pasteboard"},
       "failed to create clipboard context: no pasteboard",
       R"(CreateClipboardContextFailed("no pasteboard"))"},
      {{K::ClearClipboardFailed, "busy"}, "failed to clear clipboard: busy", R"(ClearClipboardFailed("busy"))"},
      {{K::AddCallbackFailed, ""}, "failed to add callback: ", R"(AddCallbackFailed(""))"},
  };
  // Ties the row count to the variant list at compile time, so that the position check that
  // follows covers every variant.
  static_assert(std::size(cases) == ClipboardFailure::variants.size());
  expect_in_order(cases);
}

}  // namespace
}  // namespace vk::lockdown_shared
