#pragma once
// The bridge plugin's one error type. Every plugin command answers with its display text, so
// those texts are exact and stable.

#include <optional>
#include <string>
#include <variant>

#include "lockdown-core/error.h"
#include "lockdown-ipc/error.h"

namespace vk::lockdown_lite_plugin {

class Error {
 public:
  // In declaration order; the debug form names the variants so.
  enum class Kind {
    Io,
    Ipc,
    Core,
    RecoveryLog,
    StartOperationFailed,
    StopOperationFailed,
    RollbackOperationsFailed,
    InvalidOperationId,
    OpenAccessibilitySettingsFailed,
    OpenAutomationSettingsFailed,
    UnavailableCommand,
    AppEmitFailed,
    WindowError,
    RunOnMainThreadFailed,
  };

  struct EmitFailure {
    std::string event;
    std::string error;
    bool operator==(const EmitFailure&) const = default;
  };

  static Error io(lockdown_ipc::IoError error);
  static Error ipc(lockdown_ipc::IpcError error);
  static Error core(lockdown_core::CoreError error);
  // `debug_form` is the failure's own debug form.
  static Error recovery_log(std::string debug_form);
  static Error start_operation_failed(std::optional<std::string> text);
  static Error stop_operation_failed(std::optional<std::string> text);
  static Error rollback_operations_failed(std::optional<std::string> text);
  static Error invalid_operation_id();
  static Error open_accessibility_settings_failed(std::string text);
  static Error open_automation_settings_failed(std::string text);
  static Error unavailable_command(std::string text);
  static Error app_emit_failed(std::string event, std::string error);
  static Error window_error(std::string text);
  static Error run_on_main_thread_failed(std::string text);

  Kind kind() const { return kind_; }
  // The display text, which is what the frontend receives: "failed to start operation:
  // Some(\"abc\")", "failed to find operation with given ID", or a wrapped error's own text.
  std::string message() const;
  // The variant's name with its payload: InvalidOperationId, StopOperationFailed(None),
  // AppEmitFailed { event: "e", error: "x" }.
  std::string debug() const;
  // What lies underneath: the wrapped error's own cause (not the wrapped error itself), or the
  // recovery-log failure; nothing for the other variants.
  std::optional<std::string> cause() const;

  bool operator==(const Error&) const = default;

 private:
  using Payload = std::variant<std::monostate, std::string, std::optional<std::string>, EmitFailure,
                               lockdown_ipc::IoError, lockdown_ipc::IpcError, lockdown_core::CoreError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace vk::lockdown_lite_plugin
