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

// While a recovery log has no room, the commits that need it look again after this pause.
constexpr auto kRecoveryLogRoomPause = std::chrono::milliseconds(20);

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

// Calls `call` on the handler whose mutex `locked` holds, in a task of its own so that a panic
// inside it ends only that task: the panic becomes OperationFailed. The task never outlives this
// call: a caller that is cancelled, as at the application's end, ends the handler's call before
// it lets go of the handler.
asio::awaitable<OperationExecutor::Outcome> OperationExecutor::call_locked(const LockedHandler& locked,
                                                                           std::string_view what, HandlerCall call,
                                                                           const ApplicableOperation& operation) {
  auto calling = [](OperationHandler& handler, HandlerCall call,
                    const ApplicableOperation& operation) -> asio::awaitable<Outcome> {
    co_return co_await (handler.*call)(operation);
  }(*locked.shared->handler, call, operation);
  auto joined = co_await runtime::run_in_task(std::move(calling));
  if (joined) co_return *joined;
  const auto payload = joined.error().detail().empty() ? std::string("unknown panic payload") : joined.error().detail();
  VK_ERROR(kTarget, fmt::format("{} operation panicked", what), tracing::field("payload", payload));
  co_return std::unexpected(CoreError::operation_failed(fmt::format("{} operation panicked: {}", what, payload)));
}

// A started operation's run, on the handler its start locked: its failure (an error or a panic)
// goes to "lockdown_notify_ipc" once the handler is free again.
asio::awaitable<void> OperationExecutor::run_task(LockedHandler locked, ApplicableOperation operation,
                                                  std::shared_ptr<Lines> lines) {
  auto running = call_locked(locked, "run", &OperationHandler::run, operation);
  const auto result = co_await std::move(running);
  locked.guard.unlock();
  if (!result) co_await report_failed_run(operation, result.error(), *lines);
}

asio::awaitable<void> OperationExecutor::report_failed_run(const ApplicableOperation& operation, const CoreError& error,
                                                           Lines& lines) {
  VK_ERROR_LIMITED(lines.failed_to_run, kTarget, "failed to run operation", tracing::field("err", message_of(error)));
  const auto reported = co_await AsyncClientManager::notify_operation_failed(operation.id(), error.message());
  if (!reported) {
    VK_ERROR_LIMITED(lines.failure_not_sent, kTarget, "failed to notify operation failed",
                     tracing::debug_field("err", tracing::clipped(tracing::debug_string(reported.error()))));
  } else if (!reported->is_success()) {
    VK_ERROR_LIMITED(lines.failure_refused, kTarget, "notification server failed to handle notification",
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

bool OperationExecutor::queue_in_recovery_log(RecoveryLogMessage message, std::string_view failure,
                                              const ApplicableOperation* operation) {
  auto queued = recovery_log_.try_send(std::move(message));
  if (queued) return true;
  if (queued.error() == runtime::Error::Kind::Full) return false;
  if (operation) {
    VK_ERROR(kTarget, failure, tracing::field("err", queued.error().to_string()),
             tracing::debug_field("operation", debug_of(*operation)));
  } else {
    VK_ERROR(kTarget, failure, tracing::field("err", queued.error().to_string()));
  }
  return true;
}

asio::awaitable<std::expected<IpcReply, IpcError>> OperationExecutor::end_lockdown() {
  {
    std::lock_guard lock(running_mutex_);
    ended_ = true;
  }
  IpcRequest request = IpcRequest::RollbackOperations{};
  co_return co_await handle_request(std::move(request));
}

// A run is refused while a stop of everything is under way, and for good once the application's
// end has begun: what it started would outlive the roll-back. The table and the roll-back's
// record change together with the start of the run task, which holds the handler from here on,
// so that any later stop or roll-back of the operation finds it and comes after its run.
OperationExecutor::Commit OperationExecutor::commit_run(const ApplicableOperation& operation,
                                                        const std::optional<ApplicableOperation>& rollback,
                                                        LockedHandler& locked, Outcome& refusal) {
  std::lock_guard lock(running_mutex_);
  if (auto refused = refusal_of_runs(); !refused) {
    refusal = std::move(refused);
    return Commit::refused;
  }
  // A roll-back operation made while the operation is already in force would restore the
  // locked-down state: the one recorded first is kept.
  std::optional<ApplicableOperation> recorded = rollback;
  bool keep_recorded = false;
  if (const auto found = running_operations_.find(operation.id()); found != running_operations_.end()) {
    if (const auto* running = std::get_if<OperationStatus::Running>(&found->second.value)) {
      keep_recorded = running->rollback_operation.has_value();
      if (keep_recorded) recorded = running->rollback_operation;
    }
  }
  if (rollback && !keep_recorded) {
    RecoveryLogMessage started = RecoveryLogMessage::OperationStarted{*rollback};
    if (!queue_in_recovery_log(std::move(started), "failed to register operation in recovery log", &*rollback))
      return Commit::no_room;
  }
  running_operations_.insert_or_assign(operation.id(),
                                       OperationStatus{OperationStatus::Running{operation, recorded, ++starts_}});
  runtime::spawn_detached(run_task(std::move(locked), operation, lines_));
  return Commit::done;
}

OperationExecutor::Outcome OperationExecutor::refusal_of_runs() const {
  if (ended_)
    return std::unexpected(CoreError::operation_failed("the lockdown is ending: no operation is started any more"));
  if (stops_of_all_ > 0) {
    return std::unexpected(
        CoreError::operation_failed("every operation is being stopped and rolled back: none is started meanwhile"));
  }
  return {};
}

asio::awaitable<OperationExecutor::Outcome> OperationExecutor::run_path(const ApplicableOperation& operation) {
  Outcome refusal;
  {
    std::lock_guard lock(running_mutex_);
    refusal = refusal_of_runs();
    if (refusal && running_operations_.contains(operation.id())) {
      VK_WARN_LIMITED(lines_->already_running, kTarget,
                      "trying to run operation that already exists, maybe the application was restarted?");
    }
  }
  if (!refusal) {
    VK_WARN_LIMITED(lines_->run_refused, kTarget, "refusing to run operation",
                    tracing::field("err", message_of(refusal.error())), tracing::field("id", operation.id()));
    co_return refusal;
  }
  auto rollback = co_await create_rollback_operation(operation);
  if (!rollback) {
    VK_ERROR_LIMITED(lines_->rollback_not_created, kTarget, "failed to create rollback operation",
                     tracing::field("err", message_of(rollback.error())));
    co_return std::unexpected(rollback.error());
  }
  VK_INFO_LIMITED(lines_->rollback_created, kTarget,
                  fmt::format("Created rollback operation: {}", debug_of(*rollback)));
  auto handler = handler_factory_.get_handler_by_name(operation.definition_name());
  if (!handler) co_return std::unexpected(CoreError::definition_by_name_not_found(operation.definition_name()));
  // The run goes before any later call on its handler, whose mutex its task holds until it ends.
  auto guard = co_await handler->mutex.lock();
  LockedHandler locked{std::move(handler), std::move(guard)};
  for (;;) {
    const auto committed = commit_run(operation, *rollback, locked, refusal);
    if (committed == Commit::refused) {
      VK_WARN_LIMITED(lines_->run_refused, kTarget, "refusing to run operation",
                      tracing::field("err", message_of(refusal.error())), tracing::field("id", operation.id()));
      co_return refusal;
    }
    if (committed == Commit::done) break;
    co_await runtime::sleep(kRecoveryLogRoomPause);
  }
  VK_INFO_LIMITED(lines_->operation_started, kTarget, "operation started");
  co_return Outcome{};
}

// The stop of an operation's `start` is recorded only while no later run has replaced it: the
// entry and the roll-back's record then belong to that run. A roll-back that has run removes its
// record; a stop that lifted the measure marks the entry stopped.
OperationExecutor::Commit OperationExecutor::commit_stop(std::int64_t operation_id, std::uint64_t start,
                                                         const std::optional<ApplicableOperation>& rollback,
                                                         const Stop& stop, bool clear) {
  std::lock_guard lock(running_mutex_);
  const auto found = running_operations_.find(operation_id);
  const auto* entry = found == running_operations_.end() ? nullptr
                                                         : std::get_if<OperationStatus::Running>(&found->second.value);
  if (entry && entry->start == start) {
    if (stop.rolled_back && rollback) {
      RecoveryLogMessage rolled_back = RecoveryLogMessage::OperationRolledBack{rollback->id()};
      if (!queue_in_recovery_log(std::move(rolled_back), "failed to register rolled-back operation in recovery log",
                                 &entry->operation))
        return Commit::no_room;
    }
    const bool lifted = stop.outcome || stop.outcome.error().is_lost_report();
    if (lifted) found->second = OperationStatus{OperationStatus::Stopped{stop.outcome.has_value()}};
  }
  const bool running = std::ranges::any_of(running_operations_, [](const auto& e) { return e.second.running(); });
  if (clear && !running) {
    // Queued with the table as it is: a run that starts later is recorded after it.
    RecoveryLogMessage cleared = RecoveryLogMessage::ClearLog{};
    if (!queue_in_recovery_log(std::move(cleared), "failed to clear lockdown log", nullptr)) {
      VK_ERROR(kTarget, "failed to clear lockdown log", tracing::field("err", "the recovery log has no room"));
    }
  }
  return Commit::done;
}

asio::awaitable<void> OperationExecutor::record_stop(std::int64_t operation_id, std::uint64_t start,
                                                     const std::optional<ApplicableOperation>& rollback,
                                                     const Stop& stop, bool clear) {
  while (commit_stop(operation_id, start, rollback, stop, clear) == Commit::no_room)
    co_await runtime::sleep(kRecoveryLogRoomPause);
}

// A stop whose measure was lifted but whose report did not go through counts as stopped: it is
// answered with the report's failure, and a later stop request only reports it again.
asio::awaitable<OperationExecutor::Outcome> OperationExecutor::stop_path(const ApplicableOperation& operation) {
  bool unreported = false;
  std::optional<OperationStatus::Running> running;
  {
    std::lock_guard lock(running_mutex_);
    const auto found = running_operations_.find(operation.id());
    if (found != running_operations_.end()) {
      if (const auto* entry = std::get_if<OperationStatus::Running>(&found->second.value)) running = *entry;
      const auto* stopped = std::get_if<OperationStatus::Stopped>(&found->second.value);
      unreported = stopped && !stopped->reported;
    }
    if (!running && !unreported) {
      VK_ERROR_LIMITED(lines_->not_running, kTarget, "trying to stop operation that isn't running");
      co_return Outcome{};
    }
  }
  if (unreported) co_return co_await report_stop_again(operation.id());
  const auto stop = co_await stop_operation(operation, running->rollback_operation);
  co_await record_stop(operation.id(), running->start, running->rollback_operation, stop, true);
  if (!stop.outcome && !stop.outcome.error().is_lost_report()) {
    VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                     tracing::field("err", message_of(stop.outcome.error())));
  }
  co_return stop.outcome;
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

// Works on a snapshot of the table; runs are refused until it ends, so that none starts behind it.
// It drops from the table only what is stopped: an operation whose stop failed stays running, to
// be stopped by a later request.
asio::awaitable<OperationExecutor::Outcome> OperationExecutor::stop_all_path() {
  std::unordered_map<std::int64_t, OperationStatus> snapshot;
  {
    std::lock_guard lock(running_mutex_);
    snapshot = running_operations_;
    if (!snapshot.empty()) ++stops_of_all_;
  }
  if (snapshot.empty()) {
    VK_DEBUG(kTarget, "no operations to stop or roll back");
    co_return Outcome{};
  }
  // Runs are let in again however the path ends, also when its request is cancelled.
  struct StopOfAll {
    OperationExecutor& executor;
    ~StopOfAll() {
      std::lock_guard lock(executor.running_mutex_);
      --executor.stops_of_all_;
    }
  } under_way{*this};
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
    const auto stop = co_await stop_operation(running->operation, running->rollback_operation);
    co_await record_stop(id, running->start, running->rollback_operation, stop, false);
    if (stop.outcome || stop.outcome.error().is_lost_report()) {
      VK_INFO_LIMITED(lines_->operation_stopped, kTarget, "operation stopped", tracing::field("id", id),
                      tracing::debug_field("operation", debug_of(running->operation)));
    }
    if (!stop.outcome) {
      VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                       tracing::field("err", message_of(stop.outcome.error())),
                       tracing::debug_field("operation", debug_of(running->operation)));
      kept = stop.outcome;
    }
  }
  {
    // Stops whose report was lost stay, so that a stop request can still report them.
    std::lock_guard lock(running_mutex_);
    std::erase_if(running_operations_, [](const auto& entry) {
      const auto* stopped = std::get_if<OperationStatus::Stopped>(&entry.second.value);
      return stopped && stopped->reported;
    });
  }
  co_return kept;
}

// The stop and the roll-back are one step on their handler when the roll-back operation names the
// same one: no run of the operation comes between them. The roll-back runs to its end, so that its
// record leaves the recovery log only once it has put back what the operation changed.
asio::awaitable<OperationExecutor::Stop> OperationExecutor::stop_operation(
    const ApplicableOperation& operation, std::optional<ApplicableOperation> rollback) {
  auto work = [this](const ApplicableOperation& operation,
                     std::optional<ApplicableOperation> rollback) -> asio::awaitable<Stop> {
    Stop result;
    auto handler = handler_factory_.get_handler_by_name(operation.definition_name());
    if (!handler) {
      result.outcome = std::unexpected(CoreError::definition_by_name_not_found(operation.definition_name()));
      co_return result;
    }
    auto guard = co_await handler->mutex.lock();
    LockedHandler locked{std::move(handler), std::move(guard)};
    auto stopping = call_locked(locked, "stop", &OperationHandler::stop, operation);
    result.outcome = co_await std::move(stopping);
    if (!result.outcome) {
      VK_ERROR_LIMITED(lines_->failed_to_stop, kTarget, "failed to stop operation",
                       tracing::field("err", message_of(result.outcome.error())),
                       tracing::debug_field("operation", debug_of(operation)));
    }
    if (!rollback) co_return result;
    VK_DEBUG(kTarget, "Starting rollback operation", tracing::debug_field("rollback", debug_of(*rollback)));
    Outcome rolled_back;
    auto rollback_handler = handler_factory_.get_handler_by_name(rollback->definition_name());
    if (!rollback_handler) {
      rolled_back = std::unexpected(CoreError::definition_by_name_not_found(rollback->definition_name()));
    } else {
      if (rollback_handler != locked.shared) {
        // One handler held at a time: two stops whose roll-backs name each other's handler would
        // wait for each other.
        locked.guard.unlock();
        auto other = co_await rollback_handler->mutex.lock();
        locked = LockedHandler{std::move(rollback_handler), std::move(other)};
      }
      auto running = call_locked(locked, "run", &OperationHandler::run, *rollback);
      rolled_back = co_await std::move(running);
      locked.guard.unlock();
      if (!rolled_back) co_await report_failed_run(*rollback, rolled_back.error(), *lines_);
    }
    if (rolled_back) {
      result.rolled_back = true;
      VK_INFO_LIMITED(lines_->rollback_succeeded, kTarget, "rollback succeeded", tracing::field("id", rollback->id()));
    } else {
      VK_ERROR_LIMITED(lines_->rollback_failed, kTarget, "failed to rollback operation",
                       tracing::field("err", message_of(rolled_back.error())),
                       tracing::debug_field("operation", debug_of(operation)),
                       tracing::debug_field("rollback", debug_of(*rollback)));
      // A roll-back that did not run leaves the operation in force, whatever the stop gave.
      result.outcome = std::move(rolled_back);
    }
    co_return result;
  };
  auto span = VK_INFO_SPAN(kTarget, "stop_operation", tracing::debug_field("operation", debug_of(operation)));
  auto stopping = work(operation, std::move(rollback));
  co_return co_await tracing::instrument(std::move(span), std::move(stopping), [this](const Stop& stop) {
    if (!stop.outcome)
      VK_ERROR_LIMITED(lines_->stop_failed, kTarget, "", tracing::field("error", message_of(stop.outcome.error())));
  });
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
