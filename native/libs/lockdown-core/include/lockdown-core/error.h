#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "lockdown-ipc/error.h"
#include "lockdown-shared/errors.h"

namespace vk::lockdown_core {

// The engine's error: one variant per failure, each with a fixed message. Recovery-log failures
// also keep their underlying cause (an I/O, JSON or cipher failure) for the logs; the cause is
// never part of the message.
class CoreError {
 public:
  enum class Kind {
    InternalError,
    OperationFailed,
    IpcError,
    WindowsError,
    RollbackGenerationFailed,
    MissingParameter,
    ParameterDefinitionByIndexNotFound,
    DefinitionByNameNotFound,
    ParameterNotFound,
    ValueNotSet,
    TypeMismatch,
    RequiredButNotProvided,
    RecoveryLog,
  };

  struct Mismatch {
    std::string expected;
    std::string found;
    bool operator==(const Mismatch&) const = default;
  };

  static CoreError internal_error(std::string text);
  static CoreError operation_failed(std::string text);
  static CoreError ipc_error(lockdown_ipc::IpcError error);
  // A failure of the operating system; its message reads "Windows error: ..." on every platform.
  static CoreError windows_error(lockdown_shared::OsInteractionError error);
  static CoreError rollback_generation_failed(std::string text);
  static CoreError missing_parameter(std::string text);
  static CoreError parameter_definition_by_index_not_found(std::size_t index);
  static CoreError definition_by_name_not_found(std::string name);
  static CoreError parameter_not_found(std::int32_t order);
  static CoreError value_not_set();
  static CoreError type_mismatch(std::string expected, std::string found);
  static CoreError required_but_not_provided();
  static CoreError recovery_log(std::string cause);

  Kind kind() const { return kind_; }
  // The display text: the variant's fixed message with its payload.
  std::string message() const;
  // The diagnostic form: the variant name with its payload's own diagnostic form.
  std::string debug() const;
  // What went wrong underneath a recovery-log failure; empty for the other variants.
  const std::string& cause() const { return cause_; }

  // The same error, marked as a report to "lockdown_notify_ipc" that did not go through: what it
  // reported (a measure applied or lifted) has happened all the same. The message is unchanged.
  CoreError lost_report() &&;
  bool is_lost_report() const { return lost_report_; }

  bool operator==(const CoreError&) const = default;

 private:
  using Payload = std::variant<std::monostate, std::string, std::size_t, std::int32_t, Mismatch, lockdown_ipc::IpcError,
                               lockdown_shared::OsInteractionError>;

  CoreError(Kind kind, Payload payload, std::string cause = {})
      : kind_(kind), payload_(std::move(payload)), cause_(std::move(cause)) {}

  Kind kind_;
  Payload payload_;
  std::string cause_;
  bool lost_report_ = false;
};

// The IPC error RequestHandling carrying the engine error's message: how a request whose
// handling failed is answered.
lockdown_ipc::IpcError to_ipc_error(const CoreError& error);

}  // namespace vk::lockdown_core
