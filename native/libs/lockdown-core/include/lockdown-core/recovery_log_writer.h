#pragma once

// The recovery-log writer: one dedicated thread that owns the RecoveryLog and applies, in order,
// the messages the executor sends it on a bounded channel. The executor never waits for a write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "lockdown-core/error.h"
#include "lockdown-core/records.h"
#include "runtime/channel.h"

namespace vk::lockdown_core {

class RecoveryLogMessage {
public:
  // A started operation's roll-back operation: appended to the log.
  struct OperationStarted {
    ApplicableOperation operation;
  };
  // The id of a roll-back operation that was started: its first record is removed.
  struct OperationRolledBack {
    std::int64_t id;
  };
  // Every running operation was stopped: the log is emptied.
  struct ClearLog {};
  using Variant = std::variant<OperationStarted, OperationRolledBack, ClearLog>;

  template <typename T>
    requires std::constructible_from<Variant, T>
  RecoveryLogMessage(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }
  // OperationStarted(ApplicableOperation { .. }), OperationRolledBack(1004), ClearLog.
  std::string debug() const;

private:
  Variant value_;
};

inline constexpr std::size_t kRecoveryLogCapacity = 64;
using RecoveryLogSender = runtime::Sender<RecoveryLogMessage>;

struct RecoveryLogOptions {
  // The scrypt work factor of every write; absent, calibrated to about one second.
  std::optional<int> work_factor;
  // Called on the writer thread when it ends, after the last message was applied.
  std::function<void()> on_exit;
};

// Opens the log (see RecoveryLog::open) and starts its writer thread, which ends once every
// sender is gone. RecoveryLog when no file can be opened or the thread cannot start.
std::expected<RecoveryLogSender, CoreError> recovery_log_thread(std::string file_name,
                                                                const std::filesystem::path& folder,
                                                                RecoveryLogOptions options = {});

}  // namespace vk::lockdown_core
