/*
 * Builds the plugin's error values and turns them into text in three ways: a readable message, a
 * debug form and an optional underlying cause. Each factory stores a kind together with the
 * payload type that belongs to it. The three readers switch on the kind first and only then take
 * that type out of the variant, so factories and readers have to change together. An error is
 * complete once its factory returns, and reading it leaves it unchanged.
 */
#include "lockdown-lite-plugin/error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "tracing/debug.h"

namespace vk::lockdown_lite_plugin {
namespace {

// debug() indexes this table with the numeric value of the kind, so the order must follow the
// enum's declaration. A kind inserted in the middle of the enum without its name at the same place
// here shifts the names of the kinds after it.
constexpr std::array<std::string_view, 14> kNames{
    "Io",
    "Ipc",
    "Core",
    "RecoveryLog",
    "StartOperationFailed",
    "StopOperationFailed",
    "RollbackOperationsFailed",
    "InvalidOperationId",
    "OpenAccessibilitySettingsFailed",
    "OpenAutomationSettingsFailed",
    "UnavailableCommand",
    "AppEmitFailed",
    "WindowError",
    "RunOnMainThreadFailed",
};

// The text that follows a variant's fixed prefix.
constexpr std::string_view prefix(Error::Kind kind) {
  // message() words the kinds without a prefix itself. A new kind with a string payload that is
  // forgotten here still compiles, and its message is then the bare payload.
  switch (kind) {
    case Error::Kind::RecoveryLog: return "recovery log operation failed: ";
    case Error::Kind::StartOperationFailed: return "failed to start operation: ";
    case Error::Kind::StopOperationFailed: return "failed to stop operation: ";
    case Error::Kind::RollbackOperationsFailed: return "failed to rollback operations: ";
    case Error::Kind::OpenAccessibilitySettingsFailed: return "failed to open Accessibility settings on macOS: ";
    case Error::Kind::OpenAutomationSettingsFailed: return "failed to open Automation settings on macOS: ";
    case Error::Kind::UnavailableCommand: return "Unavailable command: ";
    case Error::Kind::WindowError: return "shell window management error: ";
    case Error::Kind::RunOnMainThreadFailed: return "failed to run on main thread on macOS: ";
    default: return "";
  }
}

}  // namespace

// The factories keep kind and payload in step: std::get throws std::bad_variant_access when the
// variant holds another type than the one asked for.
Error Error::io(lockdown_ipc::IoError error) { return {Kind::Io, std::move(error)}; }
Error Error::ipc(lockdown_ipc::IpcError error) { return {Kind::Ipc, std::move(error)}; }
Error Error::core(lockdown_core::CoreError error) { return {Kind::Core, std::move(error)}; }
Error Error::recovery_log(std::string debug_form) { return {Kind::RecoveryLog, std::move(debug_form)}; }
Error Error::start_operation_failed(std::optional<std::string> text) {
  return {Kind::StartOperationFailed, std::move(text)};
}
Error Error::stop_operation_failed(std::optional<std::string> text) {
  return {Kind::StopOperationFailed, std::move(text)};
}
Error Error::rollback_operations_failed(std::optional<std::string> text) {
  return {Kind::RollbackOperationsFailed, std::move(text)};
}
// This kind carries no data; monostate only fills the variant, and the readers return fixed text
// without touching it.
Error Error::invalid_operation_id() { return {Kind::InvalidOperationId, std::monostate{}}; }
Error Error::open_accessibility_settings_failed(std::string text) {
  return {Kind::OpenAccessibilitySettingsFailed, std::move(text)};
}
Error Error::open_automation_settings_failed(std::string text) {
  return {Kind::OpenAutomationSettingsFailed, std::move(text)};
}
Error Error::unavailable_command(std::string text) { return {Kind::UnavailableCommand, std::move(text)}; }
Error Error::app_emit_failed(std::string event, std::string error) {
  return {Kind::AppEmitFailed, EmitFailure{std::move(event), std::move(error)}};
}
Error Error::window_error(std::string text) { return {Kind::WindowError, std::move(text)}; }
Error Error::run_on_main_thread_failed(std::string text) { return {Kind::RunOnMainThreadFailed, std::move(text)}; }

// Nested errors supply their own message, and most other kinds are prefix plus payload:
// window_error("x") reaches the default branch and gives "shell window management error: x".
std::string Error::message() const {
  switch (kind_) {
    case Kind::Io: return std::get<lockdown_ipc::IoError>(payload_).message();
    case Kind::Ipc: return std::get<lockdown_ipc::IpcError>(payload_).message();
    case Kind::Core: return std::get<lockdown_core::CoreError>(payload_).message();
    case Kind::InvalidOperationId: return "failed to find operation with given ID";
    case Kind::AppEmitFailed: {
      const auto& failure = std::get<EmitFailure>(payload_);
      return fmt::format("failed to emit {}: {}", tracing::debug_string(failure.event),
                         tracing::debug_string(failure.error));
    }
    case Kind::RecoveryLog: return fmt::format("{}{}", prefix(kind_), std::get<std::string>(payload_));
    case Kind::StartOperationFailed:
    case Kind::StopOperationFailed:
    case Kind::RollbackOperationsFailed:
      // The payload here is an optional string, so these three kinds cannot share the default
      // branch, whose std::get<std::string> would throw for them.
      return fmt::format("{}{}", prefix(kind_), tracing::debug_string(std::get<std::optional<std::string>>(payload_)));
    default: return fmt::format("{}{}", prefix(kind_), std::get<std::string>(payload_));
  }
}

std::string Error::debug() const {
  const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Io: return fmt::format("{}({})", name, tracing::debug_string(std::get<lockdown_ipc::IoError>(payload_)));
    case Kind::Ipc:
      return fmt::format("{}({})", name, tracing::debug_string(std::get<lockdown_ipc::IpcError>(payload_)));
    case Kind::Core: return fmt::format("{}({})", name, std::get<lockdown_core::CoreError>(payload_).debug());
    // The factory receives this text already in debug form, so it goes in as it is; debug_string
    // would format it a second time.
    case Kind::RecoveryLog: return fmt::format("{}({})", name, std::get<std::string>(payload_));
    case Kind::InvalidOperationId: return std::string(name);
    case Kind::AppEmitFailed: {
      const auto& failure = std::get<EmitFailure>(payload_);
      // Doubled braces are fmt's escape for literal ones, so the result reads AppEmitFailed {
      // event: …, error: … }.
      return fmt::format("{} {{ event: {}, error: {} }}", name, tracing::debug_string(failure.event),
                         tracing::debug_string(failure.error));
    }
    case Kind::StartOperationFailed:
    case Kind::StopOperationFailed:
    case Kind::RollbackOperationsFailed:
      return fmt::format("{}({})", name, tracing::debug_string(std::get<std::optional<std::string>>(payload_)));
    default: return fmt::format("{}({})", name, tracing::debug_string(std::get<std::string>(payload_)));
  }
}

// For RecoveryLog the cause is the same text that message() puts after its prefix, so a caller
// printing both shows it twice.
std::optional<std::string> Error::cause() const {
  switch (kind_) {
    case Kind::Ipc: {
      // A null pointer means the IPC error has no I/O error beneath it, which becomes nullopt.
      const auto* io = std::get<lockdown_ipc::IpcError>(payload_).cause();
      return io ? std::optional(io->message()) : std::nullopt;
    }
    case Kind::Core: {
      // The core error marks a missing cause with an empty string, which is mapped to nullopt so
      // that callers have one test for both kinds.
      const auto& cause = std::get<lockdown_core::CoreError>(payload_).cause();
      return cause.empty() ? std::nullopt : std::optional(cause);
    }
    case Kind::RecoveryLog: return std::get<std::string>(payload_);
    default: return std::nullopt;
  }
}

}  // namespace vk::lockdown_lite_plugin
