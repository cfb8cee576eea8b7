// The lockdown engine's error: one fixed message per variant, and its conversion into the IPC
// error with which a request whose handling failed is answered.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_core {

class CoreError {
 public:
  struct InternalError {
    std::string text;
    friend bool operator==(const InternalError&, const InternalError&) = default;
  };
  struct OperationFailed {
    std::string text;
    friend bool operator==(const OperationFailed&, const OperationFailed&) = default;
  };
  using Variant = std::variant<InternalError, OperationFailed, lockdown_ipc::IpcError>;

  template <typename T>
    requires std::constructible_from<Variant, T>
  CoreError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  static CoreError internal_error(std::string text) { return InternalError{std::move(text)}; }
  static CoreError operation_failed(std::string text) { return OperationFailed{std::move(text)}; }
  static CoreError ipc_error(lockdown_ipc::IpcError error) { return error; }

  const Variant& value() const { return value_; }

  // "Internal error: T", "Operation failed: T", "IPC operation failed: " + the IPC error's text.
  std::string message() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Variant value_;
};

// The IPC error RequestHandling carrying the engine error's message.
lockdown_ipc::IpcError to_ipc_error(const CoreError& error);

}  // namespace vk::lockdown_core
