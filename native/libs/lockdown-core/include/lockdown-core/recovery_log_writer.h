#pragma once

// The recovery-log writer: one dedicated thread that owns the RecoveryLog and applies, in order,
// the messages the executor sends it on a bounded channel. The executor never waits for a write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
  requires std::constructible_from<Variant, T> RecoveryLogMessage(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }
  // OperationStarted(ApplicableOperation { .. }), OperationRolledBack(1004), ClearLog.
  std::string debug() const;

 private:
  Variant value_;
};

inline constexpr std::size_t kRecoveryLogCapacity = 64;

// The executor's end of the writer's channel; copies share it. When the last copy goes, the
// writer applies what is queued and ends, and the going copy waits for that: no writer thread
// outlives its executor, and none is still writing while the process exits.
class RecoveryLogSender {
 public:
  // A sender with no writer thread of its own (the receiver is the caller's).
  RecoveryLogSender(runtime::Sender<RecoveryLogMessage> sender)  // NOLINT: a plain channel converts
      : RecoveryLogSender(std::move(sender), std::thread()) {}
  RecoveryLogSender(runtime::Sender<RecoveryLogMessage> sender, std::thread writer);

  // See runtime::Sender::send.
  asio::awaitable<std::expected<void, runtime::Error>> send(RecoveryLogMessage message) const;
  // See runtime::Sender::try_send.
  std::expected<void, runtime::Error> try_send(RecoveryLogMessage message) const;

 private:
  struct Writer {
    std::optional<runtime::Sender<RecoveryLogMessage>> sender;
    std::thread thread;
    ~Writer();
  };
  std::shared_ptr<Writer> writer_;
};

struct RecoveryLogOptions {
  // The scrypt work factor of every write; absent, calibrated to about one second.
  std::optional<int> work_factor;
};

// Opens the log (see RecoveryLog::open) and starts its writer thread, which ends once every
// sender is gone. RecoveryLog when no file can be opened or the thread cannot start.
std::expected<RecoveryLogSender, CoreError> recovery_log_thread(std::string file_name,
                                                                const std::filesystem::path& folder,
                                                                RecoveryLogOptions options = {});

}  // namespace vk::lockdown_core
