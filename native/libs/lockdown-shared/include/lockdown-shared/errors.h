// Error types shared by the lockdown measures and the clipboard control.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/detail_error.h"
#include "tracing/debug.h"

namespace vk::lockdown_shared {

// A call into the operating system failed. The enum is shared by every platform the lockdown
// serves, so it holds variants (registry, services, COM and the like) that macOS never raises.
struct OsInteraction {
  enum class Kind {
    Registry,
    InvalidHKey,
    OpenKeyError,
    QueryValueError,
    DeleteValueError,
    DeleteKeyError,
    CreateKeyError,
    SetValueError,
    GetEnvError,
    NoValueName,
    InvalidValueType,
    InvalidValueData,
    OpenServiceManagerError,
    OpenServiceError,
    QueryServiceStatusError,
    StartServiceError,
    StopServiceError,
    OpenProcessFailed,
    SystemDirectoriesNotFound,
    CodeSignVerificationFailed,
    CodeSignVerificationCreationFailed,
    ProcessStartFailed,
    ProcessTerminateFailed,
    ProcessCheckFailed,
    ProcessesTerminateFailed,
    SystemProcessTerminationAttempt,
    CloseHandleFailed,
    ResetCoreGraphicsFailed,
    CreateToolhelp32SnapshotFailed,
    EventTapCreation,
    RunLoopSourceCreation,
    KeyNotFound,
    KeycodeEmpty,
    HotkeyBlockerStopSignalFailed,
    ProcessHandleWithoutExe,
    ComInitializationFailed,
    ComOperationFailed,
    UpdateOperationFailed,
    UserTokenError,
    EnvironmentBlockError,
    WmiError,
    PowerManagementError,
    WindowError,
  };
  static const std::array<runtime::DetailVariant, 43> variants;
};
using OsInteractionError = runtime::DetailError<OsInteraction>;

// A clipboard action failed.
struct ClipboardFailure {
  enum class Kind {
    CreateClipboardContextFailed,
    ClearClipboardFailed,
    AddCallbackFailed,
  };
  static const std::array<runtime::DetailVariant, 3> variants;
};
using ClipboardError = runtime::DetailError<ClipboardFailure>;

// An operation that cannot proceed without the user: it names the operation, or the processes
// the user has to end. It travels inside an execution status, so its JSON form is binding:
// {"OperationRequiresUserAction":-5} or {"ManualProcessKillingRequired":"text"}.
class ActionRequiredError {
 public:
  struct OperationRequiresUserAction {
    std::int64_t operation_id;
    friend bool operator==(const OperationRequiresUserAction&, const OperationRequiresUserAction&) = default;
  };
  struct ManualProcessKillingRequired {
    std::string processes;
    friend bool operator==(const ManualProcessKillingRequired&, const ManualProcessKillingRequired&) = default;
  };
  using Variant = std::variant<OperationRequiresUserAction, ManualProcessKillingRequired>;

  ActionRequiredError() = default;
  template <typename T>
  requires std::constructible_from<Variant, T> ActionRequiredError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }

  // "Operation -5 requires user action", "Manual process killing required for processes: T".
  std::string message() const;
  std::size_t hash() const;

  void write_json(json::Writer& writer) const;
  // Only the object form; the bare variant name is a value of the wrong type.
  static std::expected<ActionRequiredError, json::Error> read_json(json::Reader& reader);

  friend bool operator==(const ActionRequiredError&, const ActionRequiredError&) = default;

 private:
  Variant value_;
};

// OperationRequiresUserAction(-5), ManualProcessKillingRequired("T").
void write_debug(tracing::DebugWriter& w, const ActionRequiredError& error);

// A code-signature check found the executable unusable. It has no text: the process labelling
// reads only which one it is.
enum class ProcessValidationError {
  InvalidSignature,        // a signature does not verify, or the code pages do not match it
  NotSigned,               // no code signature, no CMS signature in it, or no signer's certificate
  ExecutableInaccessible,  // unreadable, or no slice for this program's architecture
};

// The variant's name.
void write_debug(tracing::DebugWriter& w, ProcessValidationError error);

}  // namespace vk::lockdown_shared

template <>
struct std::hash<vk::lockdown_shared::ActionRequiredError> {
  std::size_t operator()(const vk::lockdown_shared::ActionRequiredError& error) const { return error.hash(); }
};
