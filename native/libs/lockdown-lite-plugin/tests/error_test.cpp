// The plugin error's display texts, which the frontend receives, and its debug forms.

#include <gtest/gtest.h>

#include "lockdown-lite-plugin/error.h"

namespace vk::lockdown_lite_plugin {
namespace {

// One row of the table below: an error and the exact texts that both of its renderings must give,
// so a change to either wording fails the test.
struct Case {
  Error error;
  std::string message;
  std::string debug;
};

TEST(ErrorTest, DisplayTextsAndDebugForms) {
  // Details are rendered in two ways. Optional and quoted ones are escaped, in the message too:
  // the line break in "a\nb" must come out as a backslash and an n, and an absent detail as None.
  // Others, such as the "x" of the settings errors, stand bare in the message and gain quotes only
  // in the debug form.
  const std::vector<Case> cases = {
      {Error::io(lockdown_ipc::IoError::from_kind(lockdown_ipc::IoErrorKind::NotFound, "gone")), "gone",
       "Io(Custom { kind: NotFound, error: \"gone\" })"},
      {Error::ipc(lockdown_ipc::IpcError::shut_down()), "Server already shut down", "Ipc(ShutDown)"},
      {Error::core(lockdown_core::CoreError::recovery_log("disk full")), "recovery log operation failed",
       "Core(RecoveryLog)"},
      {Error::recovery_log("Os { code: 28 }"), "recovery log operation failed: Os { code: 28 }",
       "RecoveryLog(Os { code: 28 })"},
      {Error::start_operation_failed("abc"), "failed to start operation: Some(\"abc\")",
       "StartOperationFailed(Some(\"abc\"))"},
      {Error::stop_operation_failed(std::nullopt), "failed to stop operation: None", "StopOperationFailed(None)"},
      {Error::rollback_operations_failed("a\nb"), "failed to rollback operations: Some(\"a\\nb\")",
       "RollbackOperationsFailed(Some(\"a\\nb\"))"},
      {Error::invalid_operation_id(), "failed to find operation with given ID", "InvalidOperationId"},
      {Error::open_accessibility_settings_failed("x"), "failed to open Accessibility settings on macOS: x",
       "OpenAccessibilitySettingsFailed(\"x\")"},
      {Error::open_automation_settings_failed("x"), "failed to open Automation settings on macOS: x",
       "OpenAutomationSettingsFailed(\"x\")"},
      {Error::unavailable_command("x"), "Unavailable command: x", "UnavailableCommand(\"x\")"},
      {Error::app_emit_failed("lockdown_started", "say \"no\""),
       "failed to emit \"lockdown_started\": \"say \\\"no\\\"\"",
       "AppEmitFailed { event: \"lockdown_started\", error: \"say \\\"no\\\"\" }"},
      {Error::window_error("failed to get main window"), "shell window management error: failed to get main window",
       "WindowError(\"failed to get main window\")"},
      {Error::run_on_main_thread_failed("the event loop has ended"),
       "failed to run on main thread on macOS: the event loop has ended",
       "RunOnMainThreadFailed(\"the event loop has ended\")"},
  };
  // The checks are EXPECT, so one wrong row does not keep the later ones from being compared.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTest, CausesAreWhatLiesUnderneath) {
  EXPECT_EQ(Error::ipc(lockdown_ipc::IpcError::shut_down()).cause(), std::nullopt);
  // Built from an I/O error instead of an IPC one, the same factory yields a cause: the I/O
  // error's own text.
  EXPECT_EQ(Error::ipc(lockdown_ipc::IoError::from_kind(lockdown_ipc::IoErrorKind::BrokenPipe, "pipe")).cause(),
            "pipe");
  // The message of this same error, checked above, leaves "disk full" out, so cause() is what must
  // still give it.
  EXPECT_EQ(Error::core(lockdown_core::CoreError::recovery_log("disk full")).cause(), "disk full");
  EXPECT_EQ(Error::invalid_operation_id().cause(), std::nullopt);
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
