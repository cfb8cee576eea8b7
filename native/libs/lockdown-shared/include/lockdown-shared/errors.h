// Error types shared by the lockdown measures, the command-output parser and the clipboard control.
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

// A pattern the regular-expression engine did not compile, with the engine's message.
struct RegexError {
  std::string message;
  friend bool operator==(const RegexError&, const RegexError&) = default;
};

// Why bytes are not UTF-8: how many bytes from the start were valid, and how long the invalid
// sequence after them is (absent when the bytes end inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 2 bytes from index 5", "incomplete utf-8 byte sequence from index 5".
  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing when `bytes` is well-formed UTF-8; else where and how it stops being so.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// `bytes` as text, every invalid sequence replaced by U+FFFD, as the operating system decodes.
std::string lossy_utf8(std::string_view bytes);

// Command output failed to parse.
class ParseError {
 public:
  struct InvalidRegex {
    RegexError error;
    friend bool operator==(const InvalidRegex&, const InvalidRegex&) = default;
  };
  struct InvalidUtf8 {
    Utf8Error error;
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
  };
  struct KeyNotFound {
    std::string key;
    friend bool operator==(const KeyNotFound&, const KeyNotFound&) = default;
  };
  struct TypeMismatch {
    std::string text;  // the text that failed to convert
    friend bool operator==(const TypeMismatch&, const TypeMismatch&) = default;
  };
  using Variant = std::variant<InvalidRegex, InvalidUtf8, KeyNotFound, TypeMismatch>;
  using Cause = std::variant<RegexError, Utf8Error>;

  template <typename T>
    requires std::constructible_from<Variant, T>
  ParseError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }
  std::string message() const;
  // The wrapped engine or decoding error; nothing for KeyNotFound and TypeMismatch.
  std::optional<Cause> cause() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Variant value_;
};

// RegexError { message: "m" }, Utf8Error { valid_up_to: 1, error_len: Some(1) },
// InvalidUtf8(Utf8Error { .. }), KeyNotFound("k").
void write_debug(tracing::DebugWriter& w, const RegexError& error);
void write_debug(tracing::DebugWriter& w, const Utf8Error& error);
void write_debug(tracing::DebugWriter& w, const ParseError& error);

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
    requires std::constructible_from<Variant, T>
  ActionRequiredError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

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
