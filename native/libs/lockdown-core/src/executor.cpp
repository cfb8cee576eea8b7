#include "lockdown-core/executor.h"

#include <fmt/format.h>

#include <algorithm>

#include "lockdown-ipc/client_manager.h"
#include "protocol-client/debug_form.h"
#include "runtime/overloaded.h"
#include "runtime/runtime.h"
#include "tracing/instrument.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::ExecutionStatus;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;

constexpr std::string_view kTarget = "lockdown_core::executor";

using runtime::Overloaded;

// An operation and a request come from a peer: their debug forms are cut short for the log.
std::string debug_of(const ApplicableOperation& operation) { return tracing::clipped(protocol::debug_form(operation)); }
std::string debug_of(const std::optional<ApplicableOperation>& operation) {
  return operation ? fmt::format("Some({})", debug_of(*operation)) : "None";
}
std::string debug_of(const IpcRequest& request) { return tracing::clipped(tracing::debug_string(request)); }
std::string debug_of(std::monostate) { return "()"; }
std::string debug_of(const IpcReply&) { return "Success"; }

std::string message_of(const CoreError& error) { return tracing::clipped(error.message()); }
std::string message_of(const IpcError& error) { return tracing::clipped(error.message()); }

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `work` inside `span`; logs its value at DEBUG as `return` and its error at ERROR as
// `error`, as every span of the engine does, the errors at the rate `errors` allows.
template <class T, class E>
asio::awaitable<std::expected<T, E>> traced(tracing::Span span, asio::awaitable<std::expected<T, E>> work,
                                            tracing::RateLimit& errors, bool log_return = true) {
  return tracing::instrument(
      std::move(span), std::move(work), [&errors, log_return](const std::expected<T, E>& result) {
        if (!result) {
          VK_ERROR_LIMITED(errors, kTarget, "", tracing::field("error", message_of(result.error())));
        } else if (log_return) {
          if constexpr (std::is_void_v<T>) {
            VK_DEBUG(kTarget, "", tracing::debug_field("return", debug_of(std::monostate{})));
          } else {
            VK_DEBUG(kTarget, "", tracing::debug_field("return", debug_of(*result)));
          }
        }
      });
}

// A handler's run or stop.
using HandlerCall = asio::awaitable<Outcome> (OperationHandler::*)(const ApplicableOperation&);

// A handler with its mutex held: the lock goes before the share that keeps the mutex alive. One
// object, as g++ 12 destroys a coroutine's parameters in the order they are declared
// (native/README.md, coroutines).
struct LockedHandler {
  std::shared_ptr<SharedHandler> shared;
  runtime::AsyncMutex::Guard guard;
};

// Calls `call` on the handler while holding the handler's mutex, in a task of its own so that a
// panic inside it ends only that task: the panic becomes OperationFailed. The task owns what it
// uses (its share of the handler, the lock, its copy of the operation) and never outlives this
// call: a caller that is cancelled, as at the application's end, ends the handler's call first.
asio::awaitable<Outcome> call_handler(std::shared_ptr<SharedHandler> shared, std::string_view what, HandlerCall call,
                                      ApplicableOperation operation) {
  auto guard = co_await shared->mutex.lock();
  LockedHandler locked{std::move(shared), std::move(guard)};
  auto calling = [](LockedHandler locked, HandlerCall call, ApplicableOperation operation) -> asio::awaitable<Outcome> {
    co_return co_await ((*locked.shared->handler).*call)(operation);
  }(std::move(locked), call, std::move(operation));
  auto joined = co_await runtime::run_in_task(std::move(calling));
  if (joined) co_return *joined;
  const auto payload = joined.error().detail().empty() ? std::string("unknown panic payload") : joined.error().detail();
  VK_ERROR(kTarget, fmt::format("{} operation panicked", what), tracing::field("payload", payload));
  co_return std::unexpected(CoreError::operation_failed(fmt::format("{} operation panicked: {}", what, payload)));
}

// The operation a RunOperation or StopOperation carries; none for the other requests.
const ApplicableOperation* operation_of(const IpcRequest& request) {
  if (const auto* run = std::get_if<IpcRequest::RunOperation>(&request.value())) return &run->operation;
  if (const auto* stop = std::get_if<IpcRequest::StopOperation>(&request.value())) return &stop->operation;
  return nullptr;
}

}  // namespace

OperationExecutor::OperationExecutor(Parts parts)
    : privileged_client_(std::move(parts.privileged_client)),
      name_(std::move(parts.name)),
      handler_factory_(std::move(parts.handler_factory)),
      recovery_log_(std::move(parts.recovery_log)),
      is_privileged_service_(parts.is_privileged_service),
      clock_(parts.clock) {
  for (const auto& [id, definition] : handler_factory_.definitions())
    definitions_.emplace(definition.name(), definition);
  if (is_privileged_service_) watchdog_.emplace(runtime::watch(std::monostate{}).first);
}

// A started operation's run: its failure (an error or a panic) goes to "lockdown_notify_ipc".
asio::awaitable<void> OperationExecutor::run_task(std::shared_ptr<SharedHandler> handler, ApplicableOperation operation,
                                                  std::shared_ptr<Lines> lines) {
  auto running = call_handler(std::move(handler), "run", &OperationHandler::run, operation);
  const auto result = co_await std::move(running);
  if (result) co_return;
  VK_ERROR_LIMITED(lines->failed_to_run, kTarget, "failed to run operation",
                   tracing::field("err", message_of(result.error())));
  const auto reported = co_await AsyncClientManager::notify_operation_failed(operation.id(), result.error().message());
  if (!reported) {
    VK_ERROR_LIMITED(lines->failure_not_sent, kTarget, "failed to notify operation failed",
                     tracing::debug_field("err", tracing::clipped(tracing::debug_string(reported.error()))));
  } else if (!reported->is_success()) {
    VK_ERROR_LIMITED(lines->failure_refused, kTarget, "notification server failed to handle notification",
                     tracing::debug_field("err", tracing::clipped(tracing::debug_string(reported->text))),
                     tracing::debug_field("operation", debug_of(operation)));
  }
}

std::unordered_map<std::int64_t, OperationStatus> OperationExecutor::running_operations() const {
  std::lock_guard lock(running_mutex_);
  return running_operations_;
}

asio::awaitable<std::expected<IpcReply, IpcError>> OperationExecutor::handle_request(IpcRequest request) {
  auto work = [this](IpcRequest request) -> asio::awaitable<std::expected<IpcReply, IpcError>> {
    VK_DEBUG(kTarget, "lockdown-lite received request", tracing::debug_field("request", debug_of(request)));
    bool handle = true;
    if (const auto* notify = std::get_if<IpcRequest::Notify>(&request.value())) {
      const auto id = notify->result.operation_id;
      std::visit(
          Overloaded{
              [&](const ExecutionStatus::Started&) {
                VK_DEBUG(kTarget, "operation started", tracing::field("operation_id", id));
              },
              [&](const ExecutionStatus::Stopped&) {
                VK_DEBUG(kTarget, "operation stopped", tracing::field("operation_id", id));
              },
              [&](const ExecutionStatus::Error&) {
                lines_->reports.unsuccessful(kTarget, notify->result);
                handle = false;
              },
              [&](const ExecutionStatus::ActionRequired&) { lines_->reports.unsuccessful(kTarget, notify->result); },
          },
          notify->result.status.value());
    } else if (std::holds_alternative<IpcRequest::InstallerRequest>(request.value()) ||
               std::holds_alternative<IpcRequest::Abort>(request.value())) {
      handle = false;
    }
    if (handle) {
      if (auto handled = co_await handle_message(request); !handled) {
        co_return std::unexpected(to_ipc_error(handled.error()));
      }
    }
    co_return IpcReply::success();
  };
  auto span = VK_INFO_SPAN(kTarget, "handle_request", tracing::debug_field("request", debug_of(request)));
  co_return co_await traced(std::move(span), work(std::move(request)), lines_->request_failed);
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::handle_message(IpcRequest message) {
  auto work = [this](IpcRequest message) -> asio::awaitable<Outcome> {
    auto relayed = co_await relay_request_if_required(message);
    if (relayed.finish) {
      if (!relayed.outcome) {
        VK_ERROR_LIMITED(lines_->relayed_request_failed, kTarget, "relayed request failed",
                         tracing::field("err", message_of(relayed.outcome.error())),
                         tracing::debug_field("message", debug_of(message)));
      }
      co_return relayed.outcome;
    }
    Outcome local;
    if (std::holds_alternative<IpcRequest::Ping>(message.value())) {
      signal_watchdog();
    } else if (std::holds_alternative<IpcRequest::LockdownStarting>(message.value()) ||
               std::holds_alternative<IpcRequest::RollbackOperations>(message.value())) {
      local = co_await stop_all_path();
    } else if (const auto* operation = operation_of(message)) {
      if (std::holds_alternative<IpcRequest::RunOperation>(message.value())) {
        local = co_await run_path(*operation);
      } else {
        local = co_await stop_path(*operation);
      }
    }
    co_return local ? relayed.outcome : local;
  };
  // Named before it is awaited with (native/README.md, coroutines).
  auto span = VK_INFO_SPAN(kTarget, "handle_message");
  co_return co_await traced(std::move(span), work(std::move(message)), lines_->message_failed, false);
}

asio::awaitable<OperationExecutor::Relay> OperationExecutor::relay_request_if_required(const IpcRequest& message) {
  auto span = VK_INFO_SPAN(kTarget, "relay_request_if_required");
  auto entered = span.enter();
  // The relay's outcome is awaited into the decision's member, never into a braced Relay
  // (native/README.md, coroutines).
  Relay decision{false, {}};
  if (const auto* operation = operation_of(message)) {
    if (operation->require_administrator() && !is_privileged_service_) {
      decision.finish = true;
      decision.outcome = co_await relay(message);
    } else if (!operation->require_administrator() && is_privileged_service_) {
      VK_WARN_LIMITED(lines_->ignoring_operation, kTarget, "ignoring operation without admin permission");
      decision.finish = true;
    }
  } else if (!std::holds_alternative<IpcRequest::Ping>(message.value())) {
    decision.outcome = co_await relay(message);
  }
  VK_DEBUG(kTarget, "",
           tracing::debug_field(
               "return",
               fmt::format("{}({})", decision.finish ? "Finish" : "Continue",
                           decision.outcome ? "Ok(())" : fmt::format("Err({})", decision.outcome.error().debug()))));
  co_return decision;
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::relay(const IpcRequest& message) {
  if (!privileged_client_) {
    VK_DEBUG(kTarget, "no privileged client available to relay request to");
    co_return Outcome{};
  }
  VK_DEBUG(kTarget, "relaying request to privileged client");
  auto guard = co_await privileged_client_->mutex.lock();
  const auto reply = co_await privileged_client_->client.send_request(message);
  guard.unlock();
  if (!reply) co_return std::unexpected(CoreError::ipc_error(reply.error()));
  if (!reply->is_success()) {
    co_return std::unexpected(CoreError::operation_failed(
        fmt::format("privileged service failed to handle request: {}", tracing::debug_string(reply->text))));
  }
  co_return Outcome{};
}

void OperationExecutor::signal_watchdog() {
  if (!watchdog_) return;
  if (!watchdog_running_->exchange(true)) {
    runtime::spawn_detached([](std::string endpoint, runtime::WatchReceiver<std::monostate> heartbeats,
                               runtime::Clock& clock,
                               std::shared_ptr<std::atomic<bool>> running) -> asio::awaitable<void> {
      co_await watchdog_task(std::move(endpoint), std::move(heartbeats), clock);
      running->store(false);
    }(name_, watchdog_->subscribe(), *clock_, watchdog_running_));
  }
  watchdog_->send(std::monostate{});
}

asio::awaitable<void> OperationExecutor::send_to_recovery_log(RecoveryLogMessage message, std::string_view failure,
                                                              const ApplicableOperation* operation) {
  auto sender = recovery_log_;
  if (auto sent = co_await sender.send(std::move(message)); !sent) {
    if (operation) {
      VK_ERROR(kTarget, failure, tracing::field("err", sent.error().to_string()),
               tracing::debug_field("operation", debug_of(*operation)));
    } else {
      VK_ERROR(kTarget, failure, tracing::field("err", sent.error().to_string()));
    }
  }
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::run_path(const ApplicableOperation& operation) {
  std::optional<ApplicableOperation> recorded_rollback;
  {
    std::lock_guard lock(running_mutex_);
    if (const auto found = running_operations_.find(operation.id()); found != running_operations_.end()) {
      VK_WARN_LIMITED(lines_->already_running, kTarget,
                      "trying to run operation that already exists, maybe the application was restarted?");
      if (const auto* running = std::get_if<OperationStatus::Running>(&found->second.value)) {
        recorded_rollback = running->rollback_operation;
      }
    }
  }
  auto rollback = co_await create_rollback_operation(operation);
  if (!rollback) {
    VK_ERROR_LIMITED(lines_->rollback_not_created, kTarget, "failed to create rollback operation",
                     tracing::field("err", message_of(rollback.error())));
    co_return std::unexpected(rollback.error());
  }
  VK_INFO_LIMITED(lines_->rollback_created, kTarget,
                  fmt::format("Created rollback operation: {}", debug_of(*rollback)));
  if (auto started = co_await run_operation(operation); !started) co_return started;
  // A roll-back operation made while the operation is already in force would restore the
  // locked-down state: the one recorded first is kept.
  const bool keep_recorded = recorded_rollback.has_value();
  if (keep_recorded) *rollback = std::move(recorded_rollback);
  {
    std::lock_guard lock(running_mutex_);
    running_operations_.insert_or_assign(operation.id(),
                                         OperationStatus{OperationStatus::Running{operation, *rollback}});
  }
  VK_INFO_LIMITED(lines_->operation_started, kTarget, "operation started");
  if (*rollback && !keep_recorded) {
    // Built in a statement of its own (native/README.md, coroutines): built inside the await, the
    // queued record pointed at freed strings.
    RecoveryLogMessage started = RecoveryLogMessage::OperationStarted{**rollback};
    co_await send_to_recovery_log(std::move(started), "failed to register operation in recovery log", &**rollback);
  }
  co_return Outcome{};
}

// A stop whose measure was lifted but whose report did not go through counts as stopped: it is
// answered with the report's failure, and a later stop request only reports it again.
asio::awaitable<OperationExecutor::Outcome> OperationExecutor::stop_path(const ApplicableOperation& operation) {
  bool unreported = false;
  {
    std::lock_guard lock(running_mutex_);
    const auto found = running_operations_.find(operation.id());
    const auto* stopped = found == running_operations_.end()
                              ? nullptr
                              : std::get_if<OperationStatus::Stopped>(&found->second.value);
    unreported = stopped && !stopped->reported;
    if (found == running_operations_.end() || (stopped && !unreported)) {
      VK_ERROR_LIMITED(lines_->not_running, kTarget, "trying to stop operation that isn't running");
      co_return Outcome{};
    }
  }
  if (unreported) co_return co_await report_stop_again(operation.id());
  auto stopped = co_await stop_operation(operation);
  if (!stopped && !stopped.error().is_lost_report()) {
    VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                     tracing::field("err", message_of(stopped.error())));
    co_return stopped;
  }
  if (!mark_stopped(operation.id(), stopped.has_value())) {
    RecoveryLogMessage clear = RecoveryLogMessage::ClearLog{};
    co_await send_to_recovery_log(std::move(clear), "failed to clear lockdown log", nullptr);
  }
  co_return stopped;
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::report_stop_again(std::int64_t operation_id) {
  VK_INFO_LIMITED(lines_->reporting_again, kTarget, "reporting a stop whose report was lost",
                  tracing::field("id", operation_id));
  auto reported = co_await report_stopped(kTarget, operation_id);
  if (reported) {
    std::lock_guard lock(running_mutex_);
    const auto found = running_operations_.find(operation_id);
    if (found != running_operations_.end() && !found->second.running())
      found->second = OperationStatus{OperationStatus::Stopped{}};
  }
  co_return reported;
}

bool OperationExecutor::mark_stopped(std::int64_t operation_id, bool reported) {
  std::lock_guard lock(running_mutex_);
  running_operations_.insert_or_assign(operation_id, OperationStatus{OperationStatus::Stopped{reported}});
  return std::ranges::any_of(running_operations_, [](const auto& entry) { return entry.second.running(); });
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::stop_all_path() {
  const auto snapshot = running_operations();
  if (snapshot.empty()) {
    VK_DEBUG(kTarget, "no operations to stop or roll back");
    co_return Outcome{};
  }
  VK_INFO_LIMITED(lines_->stopping_all, kTarget, "stopping and rolling back all operations",
                  tracing::field("count", snapshot.size()));
  Outcome kept;
  for (const auto& [id, status] : snapshot) {
    const auto* running = std::get_if<OperationStatus::Running>(&status.value);
    if (!running) {
      VK_INFO_LIMITED(lines_->already_stopped, kTarget, "operation already stopped", tracing::field("id", id));
      continue;
    }
    VK_DEBUG(kTarget, "stopping operation", tracing::field("id", id));
    auto stopped = co_await stop_operation(running->operation);
    if (stopped || stopped.error().is_lost_report()) {
      mark_stopped(id, stopped.has_value());
      VK_INFO_LIMITED(lines_->operation_stopped, kTarget, "operation stopped", tracing::field("id", id),
                      tracing::debug_field("operation", debug_of(running->operation)));
    }
    if (!stopped) {
      VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                       tracing::field("err", message_of(stopped.error())),
                       tracing::debug_field("operation", debug_of(running->operation)));
      kept = std::move(stopped);
    }
  }
  {
    // Stops whose report was lost stay, so that a stop request can still report them.
    std::lock_guard lock(running_mutex_);
    std::erase_if(running_operations_, [](const auto& entry) {
      const auto* stopped = std::get_if<OperationStatus::Stopped>(&entry.second.value);
      return !stopped || stopped->reported;
    });
  }
  co_return kept;
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::run_operation(const ApplicableOperation& operation) {
  auto work = [this](const ApplicableOperation& operation) -> asio::awaitable<Outcome> {
    auto handler = handler_factory_.get_handler_by_name(operation.definition_name());
    if (!handler) co_return std::unexpected(CoreError::definition_by_name_not_found(operation.definition_name()));
    runtime::spawn_detached(run_task(std::move(handler), operation, lines_));
    co_return Outcome{};
  };
  auto span = VK_INFO_SPAN(kTarget, "run_operation", tracing::debug_field("operation", debug_of(operation)));
  co_return co_await traced(std::move(span), work(operation), lines_->run_failed, false);
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::stop_operation(const ApplicableOperation& operation) {
  auto work = [this](const ApplicableOperation& operation) -> asio::awaitable<Outcome> {
    auto handler = handler_factory_.get_handler_by_name(operation.definition_name());
    if (!handler) co_return std::unexpected(CoreError::definition_by_name_not_found(operation.definition_name()));
    auto stopping = call_handler(std::move(handler), "stop", &OperationHandler::stop, operation);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                       tracing::field("err", message_of(stopped.error())),
                       tracing::debug_field("operation", debug_of(operation)));
    }
    std::optional<ApplicableOperation> rollback;
    {
      std::lock_guard lock(running_mutex_);
      if (const auto found = running_operations_.find(operation.id()); found != running_operations_.end()) {
        if (const auto* running = std::get_if<OperationStatus::Running>(&found->second.value)) {
          rollback = running->rollback_operation;
        }
      }
    }
    Outcome rolled_back;
    if (rollback) {
      VK_DEBUG(kTarget, "Starting rollback operation", tracing::debug_field("rollback", debug_of(*rollback)));
      rolled_back = co_await run_operation(*rollback);
      if (rolled_back) {
        VK_INFO_LIMITED(lines_->rollback_succeeded, kTarget, "rollback succeeded",
                        tracing::field("id", rollback->id()));
        RecoveryLogMessage rolled_back_record = RecoveryLogMessage::OperationRolledBack{rollback->id()};
        co_await send_to_recovery_log(std::move(rolled_back_record),
                                      "failed to register rolled-back operation in recovery log", &operation);
      } else {
        VK_ERROR_LIMITED(lines_->rollback_failed, kTarget, "failed to rollback operation",
                         tracing::field("err", message_of(rolled_back.error())),
                         tracing::debug_field("operation", debug_of(operation)),
                         tracing::debug_field("rollback", debug_of(*rollback)));
      }
    }
    // A roll-back that could not start leaves the operation in force, whatever the stop gave.
    if (!rolled_back) co_return rolled_back;
    co_return stopped;
  };
  auto span = VK_INFO_SPAN(kTarget, "stop_operation", tracing::debug_field("operation", debug_of(operation)));
  co_return co_await traced(std::move(span), work(operation), lines_->stop_failed, false);
}

asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>>
OperationExecutor::create_rollback_operation(const ApplicableOperation& operation) {
  auto work = [this](const ApplicableOperation& operation)
      -> asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> {
    auto handler = handler_factory_.get_handler_by_name(operation.definition_name());
    if (!handler) co_return std::unexpected(CoreError::definition_by_name_not_found(operation.definition_name()));
    auto guard = co_await handler->mutex.lock();
    co_return co_await handler->handler->create_rollback_operation(operation, definitions_);
  };
  auto span = VK_INFO_SPAN(kTarget, "create_rollback_operation",
                           tracing::debug_field("operation", debug_of(operation)));
  co_return co_await traced(std::move(span), work(operation), lines_->rollback_creation_failed);
}

asio::awaitable<void> OperationExecutor::watchdog_task(std::string endpoint,
                                                       runtime::WatchReceiver<std::monostate> heartbeats,
                                                       runtime::Clock& clock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto span = VK_INFO_SPAN(kTarget, "watchdog_task", tracing::field("endpoint", endpoint),
                           tracing::field("interval_ms", duration_cast<milliseconds>(kHeartbeatInterval).count()));
  auto entered = span.enter();
  std::optional<runtime::Clock::time_point> last;
  for (;;) {
    // The signal (or the sender's end), or TimedOut. Before the first heartbeat the watchdog
    // never gives up, so that wait has no limit.
    std::expected<std::expected<void, runtime::Error>, runtime::Error> signal;
    if (last) {
      signal = co_await runtime::timeout(4 * kHeartbeatInterval, heartbeats.changed(), clock);
    } else {
      signal = co_await heartbeats.changed();
    }
    if (signal && !*signal) {
      VK_INFO(kTarget, "IPC server dropped watchdog sender, exiting");
      co_return;
    }
    const auto now = clock.now();
    if (signal) {
      if (last) {
        const auto taken = duration_cast<milliseconds>(now - *last).count();
        if (now - *last > 2 * kHeartbeatInterval) {
          VK_WARN(kTarget, "client is taking longer than double the heartbeat interval to respond",
                  tracing::field("time_taken_ms", taken));
        } else {
          VK_TRACE(kTarget, "heartbeat", tracing::field("time_taken_ms", taken));
        }
      }
      last = now;
      continue;
    }
    VK_ERROR(kTarget, "client failed to respond within 4 times the heartbeat interval, so we presume it has died",
             tracing::field("time_since_last_activity_ms", duration_cast<milliseconds>(now - *last).count()));
    const auto reply = co_await AsyncClientManager::rollback_operations(endpoint);
    if (!reply) {
      VK_ERROR(kTarget, "failed to notify IPC server about client dying",
               tracing::field("err", reply.error().message()));
    } else if (!reply->is_success()) {
      VK_ERROR(kTarget, "failed to rollback operations", tracing::field("err", reply->text.value_or("")));
    }
    co_return;
  }
}

}  // namespace vk::lockdown_core
