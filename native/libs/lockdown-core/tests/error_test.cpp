/*
 * Pins down the texts of CoreError: a table pairs errors with their message() and debug() forms,
 * and two smaller tests cover the conversion to an IPC error and the separate cause of a recovery
 * log error. The texts are compared whole, so any change of wording has to be made here as well.
 */
#include "lockdown-core/error.h"

#include <gtest/gtest.h>

namespace vk::lockdown_core {
namespace {

// One row of the table; the loop below unpacks the fields by position, so their sequence matters.
struct Case {
  CoreError error;
  std::string_view message;
  std::string_view debug;
};

TEST(CoreError, MessagesAndDebugForms) {
  // message() puts the argument in as it is, while debug() quotes and escapes it. The last row
  // shows this: a real newline in the message, a backslash and an n in the debug form. A wrapped
  // error keeps its own prefix behind the outer one, as in "IPC operation failed: Connection
  // error: Read timeout".
  const Case cases[] = {
      {CoreError::internal_error("reply"), "Internal error: reply", R"(InternalError("reply"))"},
      {CoreError::operation_failed(""), "Operation failed: ", R"(OperationFailed(""))"},
      {CoreError::ipc_error(lockdown_ipc::IpcError::connection("Read timeout")),
       "IPC operation failed: Connection error: Read timeout", R"(IpcError(Connection("Read timeout")))"},
      {CoreError::windows_error({lockdown_shared::OsInteractionError::Kind::KeyNotFound, "f13"}),
       "Windows error: Failed to find key f13 in EVENT_KEYS_MAP", R"(WindowsError(KeyNotFound("f13")))"},
      {CoreError::windows_error({lockdown_shared::OsInteractionError::Kind::EventTapCreation}),
       "Windows error: Failed to create event tap", "WindowsError(EventTapCreation)"},
      {CoreError::rollback_generation_failed("x"), "Rollback generation failed: x", R"(RollbackGenerationFailed("x"))"},
      {CoreError::missing_parameter("Required parameter 'hotkeys' (order=0) not provided"),
       "Missing parameter: Required parameter 'hotkeys' (order=0) not provided",
       R"(MissingParameter("Required parameter 'hotkeys' (order=0) not provided"))"},
      {CoreError::parameter_definition_by_index_not_found(0), "Parameter definition not found at index 0",
       "ParameterDefinitionByIndexNotFound(0)"},
      {CoreError::definition_by_name_not_found("Nope"), "Operation definition not found by name: Nope",
       R"(DefinitionByNameNotFound("Nope"))"},
      {CoreError::parameter_not_found(-3), "Parameter not found with order -3", "ParameterNotFound(-3)"},
      {CoreError::value_not_set(), "Parameter value not set", "ValueNotSet"},
      {CoreError::type_mismatch("boolean", "string"), "Parameter type mismatch: expected boolean, found string",
       R"(TypeMismatch { expected: "boolean", found: "string" })"},
      {CoreError::required_but_not_provided(), "Required parameter not provided", "RequiredButNotProvided"},
      {CoreError::recovery_log("open x: denied"), "recovery log operation failed", "RecoveryLog"},
      {CoreError::internal_error("a \"quoted\"\nline"), "Internal error: a \"quoted\"\nline",
       R"(InternalError("a \"quoted\"\nline"))"},
  };
  for (const auto& [error, message, debug] : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the others.
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.debug(), debug);
  }
}

TEST(CoreError, ConvertsIntoRequestHandlingWithItsMessage) {
  EXPECT_EQ(to_ipc_error(CoreError::value_not_set()),
            lockdown_ipc::IpcError::request_handling("Parameter value not set"));
  // The prefixes add up: "Request handling error: " from the IPC error, "Internal error: " from
  // the CoreError, then the argument.
  EXPECT_EQ(to_ipc_error(CoreError::internal_error("x")).message(), "Request handling error: Internal error: x");
}

TEST(CoreError, RecoveryLogKeepsItsCauseOutOfTheMessage) {
  // The cause carries the path and the system's reason, for the local log. message() stays a fixed
  // sentence, so whatever passes on only the message does not reveal the path.
  const auto error = CoreError::recovery_log("open /x: Permission denied");
  EXPECT_EQ(error.cause(), "open /x: Permission denied");
  EXPECT_EQ(error.message(), "recovery log operation failed");
}

}  // namespace
}  // namespace vk::lockdown_core
