/*
 * Gives the recovery log a thread of its own, so that callers only queue messages and do not wait
 * for encryption or disk. recovery_log_thread opens the log, then moves it into the thread, which
 * alone touches it and applies one message at a time; that is why RecoveryLog needs no lock.
 * Failed writes are logged on that thread and do not reach the sender. Destroying the shared
 * Writer closes the queue and waits for the thread.
 */
#include "lockdown-core/recovery_log_writer.h"

#include <thread>

#include <fmt/format.h>

#include "lockdown-core/recovery_log.h"
#include "protocol-client/debug_form.h"
#include "protocol-client/json_codec.h"
#include "runtime/overloaded.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

constexpr std::string_view kTarget = "lockdown_core::recovery_log";

using runtime::Overloaded;

void apply(RecoveryLog& log, const RecoveryLogMessage& message) {
  VK_DEBUG(kTarget, "performing recovery log action", tracing::debug_field("action", message.debug()));
  std::visit(Overloaded{
                 [&](const RecoveryLogMessage::OperationStarted& started) {
                   const auto& operation = started.operation;
                   // The ids are read before the change: "remaining" does not yet hold the new
                   // operation here, and still holds the removed one in the rollback case below.
                   auto span = VK_INFO_SPAN(kTarget, "operation_started",
                                            tracing::debug_field("op", protocol::debug_form(operation)),
                                            tracing::debug_field("remaining", tracing::debug_string(log.ids())));
                   auto entered = span.enter();
                   auto json = protocol::to_json(operation);
                   // A failed conversion becomes a CoreError too, so both failures share the
                   // report below. In that case the log is not touched and the operation is
                   // missing from it.
                   auto written = json ? log.operation_started(operation.id(), std::move(*json))
                                       : std::unexpected(CoreError::recovery_log(json.error()));
                   if (!written) {
                     VK_ERROR(kTarget, "failed to register operation in recovery log",
                              tracing::field("err", written.error().message()),
                              tracing::debug_field("operation", protocol::debug_form(operation)));
                   }
                 },
                 [&](const RecoveryLogMessage::OperationRolledBack& rolled_back) {
                   auto span = VK_INFO_SPAN(kTarget, "operation_rolled_back", tracing::field("id", rolled_back.id),
                                            tracing::debug_field("remaining", tracing::debug_string(log.ids())));
                   auto entered = span.enter();
                   // Tests for an error only. A false result, meaning an unknown id, has already
                   // been warned about by the log itself.
                   if (auto removed = log.operation_rolled_back(rolled_back.id); !removed) {
                     VK_ERROR(kTarget, "failed to register rolled-back operation in recovery log",
                              tracing::field("err", removed.error().message()));
                   }
                 },
                 [&](const RecoveryLogMessage::ClearLog&) {
                   if (auto cleared = log.clear_log(); !cleared) {
                     VK_ERROR(kTarget, "failed to clear lockdown log",
                              tracing::field("err", cleared.error().message()));
                   }
                 },
             },
             message.value());
}

}  // namespace

std::string RecoveryLogMessage::debug() const {
  return std::visit(Overloaded{
                        [](const OperationStarted& m) {
                          return fmt::format("OperationStarted({})", protocol::debug_form(m.operation));
                        },
                        [](const OperationRolledBack& m) { return fmt::format("OperationRolledBack({})", m.id); },
                        [](const ClearLog&) { return std::string("ClearLog"); },
                    },
                    value_);
}

std::expected<RecoveryLogSender, CoreError> recovery_log_thread(std::string file_name,
                                                                const std::filesystem::path& folder,
                                                                RecoveryLogOptions options) {
  // Runs on the caller's thread, so a log that cannot be opened is returned as an error before a
  // thread exists.
  auto log = RecoveryLog::open(folder, std::move(file_name), options.work_factor);
  if (!log) {
    VK_ERROR(kTarget, "failed to create recovery log", tracing::field("err", log.error().message()));
    return std::unexpected(log.error());
  }
  auto [sender, receiver] = runtime::channel<RecoveryLogMessage>(kRecoveryLogCapacity);
  try {
    // The thread owns both the log and the receiver. The lambda is mutable because receiving and
    // applying change them; the loop ends when blocking_recv returns nothing.
    std::thread writer([log = std::move(*log), receiver = std::move(receiver)]() mutable {
      while (auto message = receiver.blocking_recv()) apply(log, *message);
    });
    return RecoveryLogSender(std::move(sender), std::move(writer));
  } catch (const std::system_error& error) {
    // std::thread reports by exception that it could not start; it is turned into the same kind of
    // error as a failed open.
    VK_ERROR(kTarget, "failed to create recovery log", tracing::field("err", "failed to spawn thread"));
    return std::unexpected(CoreError::recovery_log(fmt::format("failed to spawn thread: {}", error.what())));
  }
}

RecoveryLogSender::RecoveryLogSender(runtime::Sender<RecoveryLogMessage> sender, std::thread writer)
    : writer_(std::make_shared<Writer>(std::move(sender), std::move(writer))) {}

asio::awaitable<std::expected<void, runtime::Error>> RecoveryLogSender::send(RecoveryLogMessage message) const {
  // The copy lives in the coroutine's frame, so a send that has to wait does not reach through
  // writer_ again. The coroutine body starts only when awaited, so this object must live until
  // then.
  auto sender = *writer_->sender;
  co_return co_await sender.send(std::move(message));
}

// For code that cannot co_await. As with send, success means that the message was queued, not that
// the log was written.
std::expected<void, runtime::Error> RecoveryLogSender::try_send(RecoveryLogMessage message) const {
  return writer_->sender->try_send(std::move(message));
}

RecoveryLogSender::Writer::~Writer() {
  // Must come before the join: with the sender still there the thread would go on waiting for
  // messages and the join would not return.
  sender.reset();  // the writer's receive ends once the queue is empty
  // Blocks until the queued messages are written, so the last owner must not be released on the
  // writer thread itself.
  if (thread.joinable()) thread.join();
}

}  // namespace vk::lockdown_core
