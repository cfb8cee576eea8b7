// The executor behind a real IPC server, with scripted handlers that report to a real
// notification server.
#include "lockdown-core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::ExecutionStatus;
using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using testing::logged;
using testing::started;
using testing::stopped;
using testing::wait_for_events;
using tracing::testing::ScopedCapture;

constexpr std::string_view kEndpoint = "lockdown_lite_ipc";

// What the scripted handlers were asked, in order ("run 1004", "stop 1004", "rollback 1004"),
// and how they behave.
class Script {
 public:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> stop_fails = false;
  std::atomic<bool> run_panics = false;
  std::atomic<bool> stop_panics = false;
  std::atomic<bool> with_rollback = false;
  // Runs of roll-back operations (negative ids) fail.
  std::atomic<bool> rollback_fails = false;
  // Runs wait at the gate until the test opens it, and then record "ran <id>"; stops likewise.
  std::atomic<bool> hold_runs = false;
  std::atomic<bool> hold_stops = false;
  std::pair<runtime::Sender<int>, runtime::Receiver<int>> gate = runtime::channel<int>(4);
  // The definition the roll-back operations name; empty: the operation's own.
  std::string rollback_definition;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A measure that reports like the real ones. Its roll-back operation is the operation with the
// negated id, named after the calls so far and the number of definitions it was given. It counts
// the calls inside it at once.
class ScriptedHandler : public OperationHandler {
 public:
  explicit ScriptedHandler(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // The calls inside the handler now, and the most there ever were at once.
  int inside() const { return inside_.load(); }
  int most_inside() const { return most_inside_.load(); }

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    Inside inside(*this);
    script_->record("run " + std::to_string(operation.id()));
    if (script_->run_panics) runtime::panic("handler exploded");
    if (script_->rollback_fails && operation.id() < 0)
      co_return std::unexpected(CoreError::operation_failed("no way back"));
    if (script_->hold_runs) {
      (void)co_await script_->gate.second.recv();
      script_->record("ran " + std::to_string(operation.id()));
    }
    co_return co_await report_started("lockdown_core::test", operation.id());
  }
  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    Inside inside(*this);
    script_->record("stop " + std::to_string(operation.id()));
    if (script_->stop_panics) runtime::panic("handler exploded");
    if (script_->stop_fails) co_return std::unexpected(CoreError::operation_failed("stuck"));
    if (script_->hold_stops) {
      (void)co_await script_->gate.second.recv();
      script_->record("stopped " + std::to_string(operation.id()));
    }
    co_return co_await report_stopped("lockdown_core::test", operation.id());
  }
  asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override {
    Inside inside(*this);
    script_->record("rollback " + std::to_string(operation.id()));
    if (!script_->with_rollback || operation.id() < 0) co_return std::nullopt;
    auto rollback = operation;
    rollback.set_id(-operation.id());
    rollback.set_name(fmt::format("rollback {} of {}", script_->calls().size(), definitions.size()));
    if (!script_->rollback_definition.empty()) rollback.set_definition_name(script_->rollback_definition);
    co_return rollback;
  }

 private:
  // Counts a call from its start to its end, also an end by cancellation.
  struct Inside {
    explicit Inside(ScriptedHandler& handler) : handler(handler) {
      const int now = ++handler.inside_;
      for (int most = handler.most_inside_; now > most && !handler.most_inside_.compare_exchange_weak(most, now);) {
      }
    }
    ~Inside() { --handler.inside_; }
    ScriptedHandler& handler;
  };

  std::shared_ptr<Script> script_;
  std::atomic<int> inside_ = 0;
  std::atomic<int> most_inside_ = 0;
};

ApplicableOperation operation(std::int64_t id, std::string name = "FinderKiller", bool admin = false) {
  ApplicableOperation op;
  op.set_id(id);
  op.set_definition_id(id);
  op.set_definition_name(name);
  op.set_name(std::move(name));
  op.set_require_administrator(admin);
  return op;
}

lockdown_shared::ActionRequiredError action_required() {
  return lockdown_shared::ActionRequiredError::OperationRequiresUserAction{5};
}

IpcRequest run_request(const ApplicableOperation& op) { return IpcRequest::RunOperation{op}; }
IpcRequest stop_request(const ApplicableOperation& op) { return IpcRequest::StopOperation{op}; }

const IpcReply kSuccess = IpcReply::success();
// How the IPC server answers a request whose handling failed with `message`.
IpcReply error_reply(std::string_view message) {
  return IpcReply::error("Operation handling error: Request handling error: " + std::string(message));
}

class ExecutorTest : public testing::IpcPeers {
 protected:
  ExecutorTest() { serve_notifications(); }

  // Serves an executor with scripted handlers for every built-in name on `endpoint`; its
  // recovery-log messages go to `recovery_log_`.
  std::shared_ptr<OperationExecutor> serve_executor(bool privileged = false,
                                                    std::string endpoint = std::string(kEndpoint),
                                                    std::shared_ptr<PrivilegedClient> client = nullptr) {
    HandlerTable table;
    for (const auto& [id, definition] : get_hardcoded_operation_definitions()) {
      table[definition.name()] = [script = script_](const OperationDefinition&) {
        return std::make_unique<ScriptedHandler>(script);
      };
    }
    auto executor = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<OperationExecutor>> {
      HandlerFactory factory(get_hardcoded_operation_definitions(), table);
      handlers_.emplace(factory);
      co_return std::make_shared<OperationExecutor>(OperationExecutor::Parts{
          .name = endpoint,
          .handler_factory = std::move(factory),
          .recovery_log = recovery_log_.first,
          .privileged_client = std::move(client),
          .is_privileged_service = privileged,
          .clock = &clock_,
      });
    }());
    serve(endpoint, executor);
    return executor;
  }

  // Sends `request` from a task of its own; join the handle for the reply.
  runtime::JoinHandle<lockdown_ipc::IpcOutcome> send_later(IpcRequest request) {
    return runtime_.spawn([](IpcRequest request) -> asio::awaitable<lockdown_ipc::IpcOutcome> {
      auto client = co_await IpcClient::connect(std::string(kEndpoint));
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->send_request(request);
    }(std::move(request)));
  }

  // An ordinary executor whose privileged client is connected to a recording peer.
  std::pair<std::shared_ptr<OperationExecutor>, std::shared_ptr<testing::RecordingHandler>> serve_relaying_executor() {
    auto peer = serve_recorder("privileged");
    auto client = runtime_.block_on(IpcClient::connect("privileged")).value();
    return {serve_executor(false, std::string(kEndpoint), std::make_shared<PrivilegedClient>(std::move(client))), peer};
  }

  // The recovery-log messages sent so far, in debug form.
  std::vector<std::string> recovery_log() {
    std::vector<std::string> messages;
    while (auto message = recovery_log_.second.try_recv()) messages.push_back(message->debug());
    return messages;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // The handlers of the last executor served, shared with it.
  std::optional<HandlerFactory> handlers_;
  std::pair<runtime::Sender<RecoveryLogMessage>, runtime::Receiver<RecoveryLogMessage>> recovery_log_ =
      runtime::channel<RecoveryLogMessage>(kRecoveryLogCapacity);
};

TEST_F(ExecutorTest, RunsAndStopsAnOperationWithoutRollback) {
  auto executor = serve_executor();
  ScopedCapture capture;
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_TRUE(logged(capture, "Created rollback operation: None"));
  EXPECT_TRUE(executor->running_operations().at(1004).running());
  ASSERT_EQ(send(stop_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_FALSE(executor->running_operations().at(1004).running());
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004"}));
  // Stopping the last running operation clears the log; nothing else was recorded.
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"ClearLog"}));
}

TEST_F(ExecutorTest, ClearsTheLogOnlyWhenTheLastRunningOperationStops) {
  serve_executor();
  for (const auto id : {1004, 1007}) {
    ASSERT_EQ(send(run_request(operation(id))), kSuccess);
    EXPECT_EQ(next_notification(), started(id));
  }
  ASSERT_EQ(send(stop_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_TRUE(recovery_log().empty());
  ASSERT_EQ(send(stop_request(operation(1007))), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1007));
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"ClearLog"}));
}

TEST_F(ExecutorTest, RollsBackWhatItStopsAndRecordsIt) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  const auto log = recovery_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("OperationStarted(ApplicableOperation { id: -1010,")) << log[0];
  EXPECT_NE(log[0].find(R"(name: "rollback 1 of 11")"), std::string::npos) << log[0];
  ASSERT_EQ(send(stop_request(operation(1010, "AssistantBlocker"))), kSuccess);
  // The stop's report and the roll-back's run report, in either order.
  std::set<std::string> reports{next_notification(), next_notification()};
  EXPECT_EQ(reports, (std::set<std::string>{stopped(1010), started(-1010)}));
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"OperationRolledBack(-1010)", "ClearLog"}));
}

TEST_F(ExecutorTest, ASecondRunKeepsTheFirstRollback) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ScopedCapture capture;
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  const auto entry = executor->running_operations().at(1010);
  // The handler was asked again, but the roll-back made before the first run stays.
  EXPECT_EQ(script_->calls().size(), 4u);
  EXPECT_EQ(std::get<OperationStatus::Running>(entry.value).rollback_operation->name(), "rollback 1 of 11");
  EXPECT_EQ(recovery_log().size(), 1u);  // one OperationStarted only
  EXPECT_TRUE(logged(capture, "trying to run operation that already exists, maybe the application was restarted?"));
}

TEST_F(ExecutorTest, AFailedStopStillRollsBackAndKeepsTheOperationRunning) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  script_->stop_fails = true;
  EXPECT_EQ(send(stop_request(operation(1010, "AssistantBlocker"))), error_reply("Operation failed: stuck"));
  EXPECT_EQ(next_notification(), started(-1010));
  EXPECT_TRUE(executor->running_operations().at(1010).running());
  // A later stop runs the roll-back operation again.
  script_->stop_fails = false;
  ASSERT_EQ(send(stop_request(operation(1010, "AssistantBlocker"))), kSuccess);
  std::set<std::string> reports{next_notification(), next_notification()};
  EXPECT_EQ(reports, (std::set<std::string>{stopped(1010), started(-1010)}));
  const auto log = recovery_log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"OperationRolledBack(-1010)", "OperationRolledBack(-1010)", "ClearLog"}));
}

// A stop whose report is refused or lost has lifted its measure all the same: the stop answers
// with the report's failure and the operation counts as stopped. Later stop requests only send
// the report again, until it goes through; a roll-back of everything leaves it alone.
TEST_F(ExecutorTest, AStopWhoseReportIsLostIsReportedAgainButNeverRepeated) {
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  // The run's report has had its answer once the handler is free again.
  const auto handler = handlers_->get_handler_by_name("FinderKiller");
  ASSERT_TRUE(testing::wait_until([&] { return handler->mutex.try_lock().has_value(); }, "the run to end"));
  notify_->answer_with(IpcReply::error("gone"));
  EXPECT_EQ(send(stop_request(operation(1004))), error_reply("Internal error: gone"));
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_FALSE(executor->running_operations().at(1004).running());
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"ClearLog"}));
  for (const auto& request :
       {IpcRequest(IpcRequest::RollbackOperations{}), IpcRequest(IpcRequest::LockdownStarting{})}) {
    EXPECT_EQ(send(request), kSuccess) << tracing::debug_string(request);
  }
  EXPECT_EQ(send(stop_request(operation(1004))), error_reply("Internal error: gone"));
  EXPECT_EQ(next_notification(), stopped(1004));
  notify_->answer_with(IpcReply::success());
  EXPECT_EQ(send(stop_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_EQ(send(stop_request(operation(1004))), kSuccess);  // reported: nothing more to do
  EXPECT_TRUE(notify_->take().empty());
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004"}));
}

TEST_F(ExecutorTest, StopOfAnOperationNotRunningSucceedsWithoutCallingAHandler) {
  serve_executor();
  EXPECT_EQ(send(stop_request(operation(1004))), kSuccess);
  EXPECT_TRUE(script_->calls().empty());
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  ASSERT_EQ(send(stop_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_EQ(send(stop_request(operation(1004))), kSuccess);  // already stopped
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004"}));
}

TEST_F(ExecutorTest, UnknownDefinitionIsRefusedBeforeAnyRun) {
  auto executor = serve_executor();
  EXPECT_EQ(send(run_request(operation(5, "Nope"))), error_reply("Operation definition not found by name: Nope"));
  EXPECT_EQ(send(run_request(operation(5, "finderkiller"))),
            error_reply("Operation definition not found by name: finderkiller"));
  EXPECT_TRUE(executor->running_operations().empty());
  EXPECT_TRUE(script_->calls().empty());
}

TEST_F(ExecutorTest, StopAllStopsEveryRunningOperationAndEmptiesTheTable) {
  for (const auto& request :
       {IpcRequest(IpcRequest::LockdownStarting{}), IpcRequest(IpcRequest::RollbackOperations{})}) {
    const auto endpoint = "executor_" + std::to_string(request.value().index());
    auto executor = serve_executor(false, endpoint);
    EXPECT_EQ(send(request, endpoint), kSuccess);  // an empty table: nothing to do
    for (const auto id : {1004, 1007, 1006}) {
      ASSERT_EQ(send(run_request(operation(id)), endpoint), kSuccess);
      EXPECT_EQ(next_notification(), started(id));
    }
    ASSERT_EQ(send(stop_request(operation(1006)), endpoint), kSuccess);
    EXPECT_EQ(next_notification(), stopped(1006));
    ScopedCapture capture;
    ASSERT_EQ(send(request, endpoint), kSuccess);
    std::set<std::string> reports{next_notification(), next_notification()};
    EXPECT_EQ(reports, (std::set<std::string>{stopped(1004), stopped(1007)}));
    EXPECT_TRUE(logged(capture, "operation already stopped"));
    EXPECT_TRUE(executor->running_operations().empty());
    EXPECT_TRUE(recovery_log().empty());  // no ClearLog on this path
  }
}

// What a stop of everything could not stop stays in the table, running, for a later stop.
TEST_F(ExecutorTest, StopAllKeepsWhatItCouldNotStop) {
  script_->stop_fails = true;
  auto executor = serve_executor();
  for (const auto id : {1004, 1007}) {
    ASSERT_EQ(send(run_request(operation(id))), kSuccess);
    EXPECT_EQ(next_notification(), started(id));
  }
  EXPECT_EQ(send(IpcRequest::RollbackOperations{}), error_reply("Operation failed: stuck"));
  EXPECT_EQ(script_->calls().size(), 6u);  // every operation was still tried
  EXPECT_TRUE(executor->running_operations().at(1004).running());
  EXPECT_TRUE(executor->running_operations().at(1007).running());
  script_->stop_fails = false;
  ASSERT_EQ(send(IpcRequest::RollbackOperations{}), kSuccess);
  std::set<std::string> reports{next_notification(), next_notification()};
  EXPECT_EQ(reports, (std::set<std::string>{stopped(1004), stopped(1007)}));
  EXPECT_TRUE(executor->running_operations().empty());
}

// A run that lands while a stop of everything is inside its loop is refused, with an error its
// caller sees: nothing starts behind the stop, and nothing is left in force unknown to the table.
TEST_F(ExecutorTest, ARunThatLandsDuringAStopOfEverythingIsRefused) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  script_->hold_stops = true;
  auto stopping = send_later(IpcRequest::RollbackOperations{});
  ASSERT_TRUE(testing::wait_until([&] { return script_->calls().size() == 3; }, "the stop of 1004 to begin"));
  EXPECT_EQ(send(run_request(operation(1010, "AssistantBlocker"))),
            error_reply("Operation failed: every operation is being stopped and rolled back: none is started "
                        "meanwhile"));
  runtime_.block_on(script_->gate.first.send(1));
  EXPECT_EQ(await(stopping.join(), "the reply to the stop of everything"), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_EQ(next_notification(), started(-1004));
  EXPECT_TRUE(executor->running_operations().empty());
  EXPECT_EQ(script_->calls(),
            (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004", "stopped 1004", "run -1004"}));
  const auto log = recovery_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("OperationStarted(ApplicableOperation { id: -1004,")) << log[0];
  EXPECT_EQ(log[1], "OperationRolledBack(-1004)");
  // Once the stop of everything has ended, runs are let in again.
  script_->hold_stops = false;
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  EXPECT_TRUE(executor->running_operations().at(1010).running());
}

// The application's end: from its start on every run is refused, also one whose request was
// already under way, and what a run started before it is stopped once that run has returned; its
// roll-back has run before the end answers.
TEST_F(ExecutorTest, TheEndRefusesEveryLaterRunAndStopsWhatStartedBefore) {
  script_->with_rollback = true;
  script_->hold_runs = true;
  auto executor = serve_executor();
  const auto assistant = operation(1010, "AssistantBlocker");
  ASSERT_EQ(send(run_request(assistant)), kSuccess);  // its run waits at the gate
  const auto handler = handlers_->get_handler_by_name("AssistantBlocker");
  // A second run of it waits for the handler too, before the end begins.
  auto again = send_later(run_request(assistant));
  ASSERT_TRUE(testing::wait_until([&] { return handler->mutex.waiters() == 1; }, "the second run to wait"));
  auto ending = runtime_.spawn(executor->end_lockdown());
  ASSERT_TRUE(testing::wait_until([&] { return handler->mutex.waiters() == 2; }, "the end's stop to wait"));
  const auto refused = error_reply("Operation failed: the lockdown is ending: no operation is started any more");
  EXPECT_EQ(send(run_request(operation(1004))), refused);
  script_->hold_runs = false;
  runtime_.block_on(script_->gate.first.send(1));
  EXPECT_EQ(await(ending.join(), "the end's roll-back"), kSuccess);
  EXPECT_EQ(await(again.join(), "the reply to the second run"), refused);
  EXPECT_EQ(next_notification(), started(1010));
  EXPECT_EQ(next_notification(), stopped(1010));
  EXPECT_EQ(next_notification(), started(-1010));
  EXPECT_TRUE(executor->running_operations().empty());
  const auto log = recovery_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "OperationRolledBack(-1010)");
  EXPECT_EQ(send(run_request(operation(1004))), refused);
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1010", "run 1010", "ran 1010", "rollback 1010",
                                                        "stop 1010", "run -1010"}));
}

// A roll-back operation whose run fails has put nothing back: its record stays in the recovery
// log and the operation counts as running, so that a later stop runs it again.
TEST_F(ExecutorTest, ARollbackWhoseRunFailsStaysRecordedAndTheOperationRunning) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  script_->rollback_fails = true;
  EXPECT_EQ(send(stop_request(operation(1010, "AssistantBlocker"))), error_reply("Operation failed: no way back"));
  EXPECT_EQ(next_notification(), stopped(1010));
  EXPECT_EQ(next_notification(),
            R"(Notify(ExecutionResult { operation_id: -1010, status: Error("Operation failed: no way back") }))");
  EXPECT_TRUE(executor->running_operations().at(1010).running());
  const auto log = recovery_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("OperationStarted(")) << log[0];
  script_->rollback_fails = false;
  ASSERT_EQ(send(IpcRequest::RollbackOperations{}), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1010));
  EXPECT_EQ(next_notification(), started(-1010));
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"OperationRolledBack(-1010)"}));
  EXPECT_TRUE(executor->running_operations().empty());
}

TEST_F(ExecutorTest, APanickingHandlerDoesNotEndTheExecutor) {
  script_->run_panics = true;
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(
      next_notification(),
      R"(Notify(ExecutionResult { operation_id: 1004, status: Error("Operation failed: run operation panicked: handler exploded") }))");
  EXPECT_TRUE(executor->running_operations().at(1004).running());
  script_->run_panics = false;
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  script_->stop_panics = true;
  EXPECT_EQ(send(stop_request(operation(1004))),
            error_reply("Operation failed: stop operation panicked: handler exploded"));
  EXPECT_TRUE(executor->running_operations().at(1004).running());
}

struct RoleCase {
  std::string_view name;
  bool privileged;
  bool admin;
  bool runs;
  friend void PrintTo(const RoleCase& c, std::ostream* out) { *out << c.name; }
};

class Roles : public ExecutorTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(Roles, RunOnlyWhatBelongsToTheRole) {
  const auto& c = GetParam();
  auto executor = serve_executor(c.privileged);
  ASSERT_EQ(send(run_request(operation(1004, "FinderKiller", c.admin))), kSuccess);
  if (c.runs) {
    EXPECT_EQ(next_notification(), started(1004));
  }
  EXPECT_EQ(executor->running_operations().contains(1004), c.runs);
  EXPECT_EQ(!script_->calls().empty(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Executor, Roles,
                         ::testing::Values(RoleCase{"ordinary_plain", false, false, true},
                                           RoleCase{"ordinary_admin_without_privileged_client", false, true, false},
                                           RoleCase{"privileged_admin", true, true, true},
                                           RoleCase{"privileged_plain", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutorTest, RelaysWhatTheRelayTableSays) {
  auto [executor, peer] = serve_relaying_executor();
  const auto notify_started = IpcRequest::Notify{{7, ExecutionStatus::Started{}}};
  struct Case {
    IpcRequest request;
    bool relayed;
  };
  const Case cases[] = {
      {IpcRequest::Ping{}, false},
      {run_request(operation(1004)), false},
      {run_request(operation(1007, "SleepBlocker", true)), true},
      {stop_request(operation(1007, "SleepBlocker", true)), true},
      {IpcRequest::LockdownStarting{}, true},
      {IpcRequest::RollbackOperations{}, true},
      {notify_started, true},
      {IpcRequest::Notify{{7, ExecutionStatus::Stopped{}}}, true},
      {IpcRequest::Notify{{7, ExecutionStatus::ActionRequired{action_required()}}}, true},
      {IpcRequest::Notify{{7, ExecutionStatus::Error{"boom"}}}, false},
      {IpcRequest::InstallerRequest{lockdown_ipc::InstallerRequest::RunVornekal{}}, false},
      {IpcRequest::Abort{"why"}, false},
  };
  for (const auto& [request, relayed] : cases) {
    const auto shown = tracing::debug_string(request);
    EXPECT_EQ(send(request), kSuccess) << shown;
    EXPECT_EQ(peer->take(), relayed ? std::vector<std::string>{shown} : std::vector<std::string>{}) << shown;
  }
  EXPECT_EQ(next_notification(), started(1004));  // only the plain operation ran here
}

TEST_F(ExecutorTest, AFailedRelayIsTheAnswer) {
  auto [executor, peer] = serve_relaying_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  peer->answer_with(IpcReply::error("nope"));
  ScopedCapture capture;
  // A relayed operation is not handled here.
  EXPECT_EQ(send(run_request(operation(1007, "SleepBlocker", true))),
            error_reply(R"(Operation failed: privileged service failed to handle request: Some("nope"))"));
  EXPECT_TRUE(logged(capture, "relayed request failed"));
  EXPECT_FALSE(executor->running_operations().contains(1007));
  // A lifecycle request is handled here all the same, and answered with the relay's failure.
  peer->answer_with(IpcReply::error());
  EXPECT_EQ(send(IpcRequest::LockdownStarting{}),
            error_reply("Operation failed: privileged service failed to handle request: None"));
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_TRUE(executor->running_operations().empty());
}

TEST_F(ExecutorTest, RelaysAdministratorOperationsToAPrivilegedExecutor) {
  auto privileged = serve_executor(true, "privileged");
  auto client = runtime_.block_on(IpcClient::connect("privileged")).value();
  auto ordinary = serve_executor(false, std::string(kEndpoint), std::make_shared<PrivilegedClient>(std::move(client)));
  ASSERT_EQ(send(run_request(operation(1004, "FinderKiller", true))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_TRUE(privileged->running_operations().contains(1004));
  EXPECT_FALSE(ordinary->running_operations().contains(1004));
  ASSERT_EQ(send(IpcRequest::LockdownStarting{}), kSuccess);
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_TRUE(privileged->running_operations().empty());
}

TEST_F(ExecutorTest, NotifyIsLoggedByItsStatusAndAnswered) {
  serve_executor();
  struct Case {
    lockdown_ipc::ExecutionStatus status;
    tracing::Level level;
    std::string_view message;
    std::string_view field;  // the field beside operation_id, if any
    std::string_view value;
  };
  const Case cases[] = {
      {ExecutionStatus::Started{}, tracing::Level::debug, "operation started", "", ""},
      {ExecutionStatus::Stopped{}, tracing::Level::debug, "operation stopped", "", ""},
      {ExecutionStatus::Error{"boom"}, tracing::Level::error, "execution failed", "err", "boom"},
      {ExecutionStatus::ActionRequired{action_required()}, tracing::Level::warn, "action required", "action",
       "Operation 5 requires user action"},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    EXPECT_EQ(send(IpcRequest::Notify{{7, c.status}}), kSuccess) << c.message;
    const auto events = capture.events();
    const auto event = std::find_if(events.begin(), events.end(),
                                    [&](const auto& e) { return e.message == c.message; });
    ASSERT_NE(event, events.end()) << c.message;
    EXPECT_EQ(event->level, c.level) << c.message;
    EXPECT_EQ(event->field("operation_id"), "7") << c.message;
    if (!c.field.empty()) {
      EXPECT_EQ(event->field(c.field), c.value) << c.message;
    }
  }
}

// Any local program may send requests without end: a flood of each kind of request that the
// executor only logs or refuses leaves, of every line of its code, the number the application logs
// in full in a minute and a count line or two besides, each with the sender's text cut short.
TEST_F(ExecutorTest, AFloodOfRequestsLeavesABoundedLog) {
  serve_executor();
  constexpr int kRequests = 1000;
  // Lines of a kind the application logs in full in a minute.
  constexpr std::size_t kLinesInFull = 64;
  const std::string text(10'000, 'x');
  struct Kind {
    std::string_view message;  // the line each request of the kind causes
    std::function<IpcRequest(std::int64_t)> request;
  };
  const std::vector<Kind> kinds = {
      {"execution failed",
       [&](std::int64_t id) {
         return IpcRequest::Notify{{id, ExecutionStatus::Error{text}}};
       }},
      {"action required",
       [&](std::int64_t id) {
         const lockdown_shared::ActionRequiredError kill{
             lockdown_shared::ActionRequiredError::ManualProcessKillingRequired{text}};
         return IpcRequest::Notify{{id, ExecutionStatus::ActionRequired{kill}}};
       }},
      {"trying to stop operation that isn't running",
       [&](std::int64_t id) { return stop_request(operation(id, text)); }},
      {"failed to create rollback operation", [&](std::int64_t id) { return run_request(operation(id, text)); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.message);
    ScopedCapture capture;
    const auto sent = await(
        [](const Kind& kind) -> asio::awaitable<bool> {
          auto client = co_await IpcClient::connect(std::string(kEndpoint));
          if (!client) co_return false;
          for (std::int64_t id = 1; id <= kRequests; ++id) {
            const IpcRequest request = kind.request(id);
            if (!co_await client->send_request(request)) co_return false;
          }
          co_return true;
        }(kind),
        "the answers to the flood");
    ASSERT_TRUE(sent && *sent) << "a request was not answered";
    std::size_t named = 0;
    std::map<std::string, std::size_t> lines;  // by the code that logged them: file, line and span
    for (const auto& event : capture.events()) {
      for (const auto& field : event.fields) EXPECT_LE(field.value.size(), 1100u) << event.message << field.name;
      for (const auto& span : event.spans)
        for (const auto& field : span.fields) EXPECT_LE(field.value.size(), 1100u) << span.name << field.name;
      EXPECT_LE(event.message.size(), 1200u);
      if (!tracing::passes(event.level, tracing::LevelFilter::info)) continue;
      if (event.message == kind.message) ++named;
      const auto span = event.spans.empty() ? std::string() : event.spans.back().name;
      ++lines[fmt::format("{}:{} {}", event.file, event.line, span)];
    }
    EXPECT_GE(named, kLinesInFull);
    for (const auto& [where, count] : lines)
      EXPECT_LE(count, kLinesInFull + 2) << where << ": a count line a minute at most besides";
  }
}

TEST_F(ExecutorTest, CallsOnOneHandlerNeverOverlap) {
  script_->hold_runs = true;
  serve_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);  // answered while the run waits at the gate
  ASSERT_TRUE(testing::wait_until([&] { return script_->calls().size() == 2; }, "the run of 1004 to begin"));
  // Another handler is not held up by this one.
  script_->hold_runs = false;
  ASSERT_EQ(send(run_request(operation(1007, "SleepBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1007));
  // A stop of the held operation waits for the handler until its run has returned.
  auto stopping = send_later(stop_request(operation(1004)));
  const auto handler = handlers_->get_handler_by_name("FinderKiller");
  ASSERT_TRUE(testing::wait_until([&] { return handler->mutex.waiters() == 1 || script_->calls().size() > 4; },
                                  "the stop of 1004 to reach its handler"));
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "rollback 1007", "run 1007"}));
  runtime_.block_on(script_->gate.first.send(1));
  EXPECT_EQ(await(stopping.join(), "the reply to the stop"), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "rollback 1007", "run 1007",
                                                        "ran 1004", "stop 1004"}));
}

// A request whose task is ended while its handler's stop runs (as the application's end ends
// every waiting task) ends that stop before it lets go of the handler: the stop does not run on
// behind it, and the next call on the handler overlaps with nothing.
TEST_F(ExecutorTest, ARequestEndedDuringAStopEndsTheStopBeforeItLetsGoOfTheHandler) {
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  script_->hold_stops = true;
  auto stopping = runtime_.spawn(executor->handle_request(stop_request(operation(1004))));
  ASSERT_TRUE(testing::wait_until([&] { return script_->calls().size() == 3; }, "the stop of 1004 to begin"));
  stopping.abort();
  const auto ended = await(stopping.join(), "the ended request's task");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error().kind(), runtime::Error::Kind::Cancelled);
  const auto& handler = static_cast<const ScriptedHandler&>(*handlers_->get_handler_by_name("FinderKiller")->handler);
  EXPECT_EQ(handler.inside(), 0) << "the handler's stop runs on after its request has ended";

  ASSERT_EQ(send(run_request(operation(1004))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_EQ(script_->calls(),
            (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004", "rollback 1004", "run 1004"}));
  EXPECT_EQ(handler.most_inside(), 1) << "calls on one handler overlapped";
}

TEST_F(ExecutorTest, ARollbackThatCannotStartIsTheStopsAnswerAndStaysRecorded) {
  script_->with_rollback = true;
  script_->rollback_definition = "Nowhere";
  auto executor = serve_executor();
  ASSERT_EQ(send(run_request(operation(1010, "AssistantBlocker"))), kSuccess);
  EXPECT_EQ(next_notification(), started(1010));
  ScopedCapture capture;
  EXPECT_EQ(send(stop_request(operation(1010, "AssistantBlocker"))),
            error_reply("Operation definition not found by name: Nowhere"));
  EXPECT_EQ(next_notification(), stopped(1010));  // the stop itself succeeded
  const auto events = capture.events();
  const auto failed = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.message == "failed to rollback operation"; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->field("err"), "Operation definition not found by name: Nowhere");
  EXPECT_TRUE(failed->field("operation").value_or("").starts_with("ApplicableOperation { id: 1010,"));
  EXPECT_TRUE(failed->field("rollback").value_or("").starts_with("ApplicableOperation { id: -1010,"));
  // Nothing was rolled back: the log keeps the record, and the operation counts as running.
  const auto log = recovery_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("OperationStarted(")) << log[0];
  EXPECT_TRUE(executor->running_operations().at(1010).running());
}

TEST_F(ExecutorTest, WatchdogRollsBackWhenHeartbeatsStop) {
  auto executor = serve_executor(true);
  ASSERT_EQ(send(run_request(operation(1004, "FinderKiller", true))), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  ScopedCapture capture;
  // The first Ping starts the watchdog; it waits for the next one once it has taken this one.
  ASSERT_EQ(send(IpcRequest::Ping{}), kSuccess);
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));
  const std::string late = "client is taking longer than double the heartbeat interval to respond";
  clock_.advance(std::chrono::seconds(12));
  ASSERT_EQ(send(IpcRequest::Ping{}), kSuccess);
  ASSERT_TRUE(wait_for_events(capture, late));
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));
  clock_.advance(std::chrono::seconds(10));  // exactly twice the interval: no warning
  ASSERT_EQ(send(IpcRequest::Ping{}), kSuccess);
  ASSERT_TRUE(wait_for_events(capture, "heartbeat"));
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));
  clock_.advance(std::chrono::seconds(19));
  EXPECT_EQ(clock_.sleepers(), 1u);         // still supervising
  clock_.advance(std::chrono::seconds(1));  // four intervals of silence
  EXPECT_EQ(next_notification(), stopped(1004));
  const auto events = capture.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.message == late; }), 1);
  const auto heartbeat = std::find_if(events.begin(), events.end(),
                                      [](const auto& e) { return e.message == "heartbeat"; });
  EXPECT_EQ(heartbeat->field("time_taken_ms"), "10000");
  ASSERT_TRUE(wait_for_events(
      capture, "client failed to respond within 4 times the heartbeat interval, so we presume it has died"));
  // A Ping after the watchdog ended (which it does once its roll-back was answered) starts a
  // new one.
  ASSERT_TRUE(testing::wait_until([&] { return send(IpcRequest::Ping{}) == kSuccess && clock_.sleepers() > 0; },
                                  "a Ping to start a new watchdog"));
  EXPECT_TRUE(executor->running_operations().empty());
}

// The watchdog holds no share of the executor: once the executor is gone, so is the watchdog.
TEST_F(ExecutorTest, TheWatchdogEndsWhenTheExecutorGoesAway) {
  auto executor = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<OperationExecutor>> {
    co_return std::make_shared<OperationExecutor>(OperationExecutor::Parts{
        .name = std::string(kEndpoint),
        .handler_factory = HandlerFactory({}, {}),
        .recovery_log = recovery_log_.first,
        .is_privileged_service = true,
        .clock = &clock_,
    });
  }());
  ScopedCapture capture;
  ASSERT_EQ(runtime_.block_on(executor->handle_request(IpcRequest::Ping{})), kSuccess);
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));  // supervising, with its four-interval limit
  executor.reset();
  EXPECT_TRUE(wait_for_events(capture, "IPC server dropped watchdog sender, exiting"));
  EXPECT_TRUE(testing::wait_until([&] { return clock_.sleepers() == 0; }, "the watchdog to stop waiting"));
}

}  // namespace
}  // namespace vk::lockdown_core
