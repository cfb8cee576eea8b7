// The executor behind a real IPC server, with scripted handlers that report to a real
// notification server.
#include "lockdown-core/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/operation_builder.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "protocol-client/json_codec.h"
#include "runtime/runtime.h"
#include "test_files.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::ExecutionStatus;
using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using Reply = std::expected<IpcReply, IpcError>;

constexpr std::string_view kEndpoint = "lockdown_lite_ipc";

// What the scripted handlers were asked, in order: "run 1001", "stop 1001", "rollback 1001".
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
  bool stop_fails = false;
  bool run_panics = false;
  bool with_rollback = false;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A measure that reports like the real ones; its roll-back operation is the operation with the
// negated id and "rollback" in its name, or none.
class ScriptedHandler : public OperationHandler {
public:
  explicit ScriptedHandler(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    script_->record("run " + std::to_string(operation.id()));
    if (script_->run_panics) runtime::panic("handler exploded");
    co_return co_await report_started("lockdown_core::test", operation.id());
  }
  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    script_->record("stop " + std::to_string(operation.id()));
    if (script_->stop_fails) co_return std::unexpected(CoreError::operation_failed("stuck"));
    co_return co_await report_stopped("lockdown_core::test", operation.id());
  }
  asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override {
    script_->record("rollback " + std::to_string(operation.id()));
    if (!script_->with_rollback || operation.id() < 0) co_return std::nullopt;
    auto rollback = operation;
    rollback.set_id(-operation.id());
    rollback.set_name(fmt::format("rollback {} of {}", script_->calls().size(), definitions.size()));
    co_return rollback;
  }

private:
  std::shared_ptr<Script> script_;
};

// Records every request the notification endpoint receives and passes it to the test.
class NotifyRecorder : public lockdown_ipc::RequestHandler {
public:
  asio::awaitable<Reply> handle_request(IpcRequest request) override {
    co_await sender.send(tracing::debug_string(request));
    co_return IpcReply::success();
  }
  runtime::Sender<std::string> sender;
  explicit NotifyRecorder(runtime::Sender<std::string> s) : sender(std::move(s)) {}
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

IpcRequest run_request(const ApplicableOperation& op) { return IpcRequest::RunOperation{{protocol::to_json(op).value()}}; }
IpcRequest stop_request(const ApplicableOperation& op) { return IpcRequest::StopOperation{{protocol::to_json(op).value()}}; }

class ExecutorTest : public ::testing::Test {
protected:
  ExecutorTest() {
    lockdown_ipc::set_socket_directory(dir_ / "run");
    AsyncClientManager::reset();
    serve("lockdown_notify_ipc", std::make_shared<NotifyRecorder>(notifications_.first));
  }
  ~ExecutorTest() override {
    for (auto& task : serving_) task.abort();
    runtime_.shutdown();
    AsyncClientManager::reset();
    lockdown_ipc::set_socket_directory({});
  }

  // Serves an executor with scripted handlers for every built-in name on `endpoint`; its
  // recovery-log messages go to `recovery_log_`.
  std::shared_ptr<OperationExecutor> serve_executor(bool privileged = false, std::string endpoint = std::string(kEndpoint),
                                                    std::shared_ptr<PrivilegedClient> client = nullptr) {
    HandlerTable table;
    for (const auto& [id, definition] : get_hardcoded_operation_definitions()) {
      table[definition.name()] = [script = script_](const OperationDefinition&) {
        return std::make_unique<ScriptedHandler>(script);
      };
    }
    auto executor = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<OperationExecutor>> {
      co_return std::make_shared<OperationExecutor>(OperationExecutor::Parts{
          .name = endpoint,
          .handler_factory = HandlerFactory(get_hardcoded_operation_definitions(), table),
          .recovery_log = recovery_log_.first,
          .privileged_client = std::move(client),
          .is_privileged_service = privileged,
          .clock = &clock_,
      });
    }());
    serve(endpoint, executor);
    return executor;
  }

  void serve(const std::string& endpoint, std::shared_ptr<lockdown_ipc::RequestHandler> handler) {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(endpoint);
    server->register_handler(std::move(handler));
    serving_.push_back(runtime_.spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server)));
    const auto path = lockdown_ipc::socket_path(endpoint);
    for (struct stat info {}; ::lstat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600;) {
      std::this_thread::yield();
    }
  }

  Reply send(IpcRequest request, std::string endpoint = std::string(kEndpoint)) {
    return runtime_.block_on([](std::string endpoint, IpcRequest request) -> asio::awaitable<Reply> {
      auto client = co_await IpcClient::connect(endpoint);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->send_request(request);
    }(std::move(endpoint), std::move(request)));
  }

  // The next request the notification endpoint received, in debug form.
  std::string next_notification() {
    return runtime_.block_on([this]() -> asio::awaitable<std::string> {
      co_return (co_await notifications_.second.recv()).value_or("closed");
    }());
  }

  // The recovery-log messages sent so far, in debug form.
  std::vector<std::string> recovery_log() {
    std::vector<std::string> messages;
    while (auto message = recovery_log_.second.try_recv()) messages.push_back(message->debug());
    return messages;
  }

  testing::TempDir dir_;
  runtime::Runtime runtime_{2};
  runtime::ManualClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::pair<runtime::Sender<RecoveryLogMessage>, runtime::Receiver<RecoveryLogMessage>> recovery_log_ =
      runtime::channel<RecoveryLogMessage>(kRecoveryLogCapacity);
  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> notifications_ =
      runtime::channel<std::string>(64);
  std::vector<runtime::JoinHandle<void>> serving_;
};

std::string started(std::int64_t id) { return fmt::format("Notify(ExecutionResult {{ operation_id: {}, status: Started }})", id); }
std::string stopped(std::int64_t id) { return fmt::format("Notify(ExecutionResult {{ operation_id: {}, status: Stopped }})", id); }

TEST_F(ExecutorTest, RunsAndStopsAnOperationWithoutRollback) {
  auto executor = serve_executor();
  ASSERT_TRUE(send(run_request(operation(1004))));
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_TRUE(executor->running_operations().at(1004).running());
  ASSERT_TRUE(send(stop_request(operation(1004))));
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_FALSE(executor->running_operations().at(1004).running());
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"rollback 1004", "run 1004", "stop 1004"}));
  // Stopping the last running operation clears the log; nothing else was recorded.
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"ClearLog"}));
}

TEST_F(ExecutorTest, RollsBackWhatItStopsAndRecordsIt) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_TRUE(send(run_request(operation(1010, "AssistantBlocker"))));
  EXPECT_EQ(next_notification(), started(1010));
  auto log = recovery_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("OperationStarted(ApplicableOperation { id: -1010,")) << log[0];
  ASSERT_TRUE(send(stop_request(operation(1010, "AssistantBlocker"))));
  // The stop's report and the roll-back's run report, in either order.
  std::set<std::string> reports{next_notification(), next_notification()};
  EXPECT_EQ(reports, (std::set<std::string>{stopped(1010), started(-1010)}));
  EXPECT_EQ(recovery_log(), (std::vector<std::string>{"OperationRolledBack(-1010)", "ClearLog"}));
}

TEST_F(ExecutorTest, ASecondRunKeepsTheFirstRollback) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  tracing::testing::ScopedCapture capture;
  ASSERT_TRUE(send(run_request(operation(1010, "AssistantBlocker"))));
  EXPECT_EQ(next_notification(), started(1010));
  const auto first = executor->running_operations().at(1010);
  ASSERT_TRUE(send(run_request(operation(1010, "AssistantBlocker"))));
  EXPECT_EQ(next_notification(), started(1010));
  const auto& kept = std::get<OperationStatus::Running>(executor->running_operations().at(1010).value);
  EXPECT_EQ(kept.rollback_operation->name(), std::get<OperationStatus::Running>(first.value).rollback_operation->name());
  EXPECT_EQ(recovery_log().size(), 1u);  // one OperationStarted only
  bool warned = false;
  for (const auto& event : capture.events()) {
    warned = warned || event.message == "trying to run operation that already exists, maybe the application was restarted?";
  }
  EXPECT_TRUE(warned);
}

TEST_F(ExecutorTest, AFailedStopStillRollsBackAndKeepsTheOperationRunning) {
  script_->with_rollback = true;
  auto executor = serve_executor();
  ASSERT_TRUE(send(run_request(operation(1010, "AssistantBlocker"))));
  EXPECT_EQ(next_notification(), started(1010));
  script_->stop_fails = true;
  const auto reply = send(stop_request(operation(1010, "AssistantBlocker")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Request handling error: Operation failed: stuck");
  EXPECT_EQ(next_notification(), started(-1010));
  EXPECT_TRUE(executor->running_operations().at(1010).running());
  const auto log = recovery_log();
  EXPECT_EQ(log.back(), "OperationRolledBack(-1010)");
}

TEST_F(ExecutorTest, StopForAnOperationNotRunningSucceedsWithoutCallingAHandler) {
  serve_executor();
  EXPECT_TRUE(send(stop_request(operation(1004))));
  EXPECT_TRUE(script_->calls().empty());
}

TEST_F(ExecutorTest, UnknownDefinitionIsRefusedBeforeAnyRun) {
  auto executor = serve_executor();
  const auto reply = send(run_request(operation(5, "Nope")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Request handling error: Operation definition not found by name: Nope");
  EXPECT_TRUE(executor->running_operations().empty());
}

TEST_F(ExecutorTest, StopAllStopsEveryRunningOperationAndEmptiesTheTable) {
  for (const auto request : {IpcRequest(IpcRequest::LockdownStarting{}), IpcRequest(IpcRequest::RollbackOperations{})}) {
    auto executor = serve_executor(false, "executor_" + std::to_string(request.value().index()));
    ASSERT_TRUE(send(request, "executor_" + std::to_string(request.value().index())));  // empty table: nothing
    for (const auto id : {1004, 1007}) {
      ASSERT_TRUE(send(run_request(operation(id, id == 1004 ? "FinderKiller" : "SleepBlocker")),
                       "executor_" + std::to_string(request.value().index())));
      EXPECT_EQ(next_notification(), started(id));
    }
    ASSERT_TRUE(send(request, "executor_" + std::to_string(request.value().index())));
    std::set<std::string> reports{next_notification(), next_notification()};
    EXPECT_EQ(reports, (std::set<std::string>{stopped(1004), stopped(1007)}));
    EXPECT_TRUE(executor->running_operations().empty());
    EXPECT_TRUE(recovery_log().empty());  // no ClearLog on this path
  }
}

TEST_F(ExecutorTest, APanickingHandlerIsReportedAsFailed) {
  script_->run_panics = true;
  auto executor = serve_executor();
  ASSERT_TRUE(send(run_request(operation(1004))));
  EXPECT_EQ(next_notification(),
            R"(Notify(ExecutionResult { operation_id: 1004, status: Error("Operation failed: run operation panicked: handler exploded") }))");
  EXPECT_TRUE(executor->running_operations().at(1004).running());
  script_->run_panics = false;
  ASSERT_TRUE(send(run_request(operation(1004))));  // the executor goes on
  EXPECT_EQ(next_notification(), started(1004));
}

struct RelayCase {
  std::string_view name;
  bool privileged;
  bool admin;
  bool runs;
};

class Relaying : public ExecutorTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(Relaying, RunsOnlyWhatBelongsToItsRole) {
  const auto& c = GetParam();
  auto executor = serve_executor(c.privileged);
  ASSERT_TRUE(send(run_request(operation(1004, "FinderKiller", c.admin))));
  if (c.runs) EXPECT_EQ(next_notification(), started(1004));
  EXPECT_EQ(executor->running_operations().contains(1004), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Roles, Relaying,
                         ::testing::Values(RelayCase{"ordinary_plain", false, false, true},
                                           RelayCase{"ordinary_admin_without_privileged_client", false, true, false},
                                           RelayCase{"privileged_admin", true, true, true},
                                           RelayCase{"privileged_plain", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutorTest, RelaysAdministratorOperationsToThePrivilegedExecutor) {
  auto privileged = serve_executor(true, "privileged");
  auto client = runtime_.block_on(IpcClient::connect("privileged")).value();
  auto ordinary = serve_executor(false, std::string(kEndpoint), std::make_shared<PrivilegedClient>(std::move(client)));
  ASSERT_TRUE(send(run_request(operation(1004, "FinderKiller", true))));
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_TRUE(privileged->running_operations().contains(1004));
  EXPECT_FALSE(ordinary->running_operations().contains(1004));
  // Lifecycle requests are relayed and handled here too.
  ASSERT_TRUE(send(IpcRequest::LockdownStarting{}));
  EXPECT_EQ(next_notification(), stopped(1004));
  EXPECT_TRUE(privileged->running_operations().empty());
}

TEST_F(ExecutorTest, NotifyWithErrorIsLoggedAndAnswered) {
  serve_executor();
  tracing::testing::ScopedCapture capture;
  EXPECT_TRUE(send(IpcRequest::Notify{{7, ExecutionStatus::Error{"boom"}}}));
  EXPECT_TRUE(send(IpcRequest::Abort{"why"}));
  bool logged = false;
  for (const auto& event : capture.events()) {
    logged = logged || (event.message == "execution failed" && event.field("err") == "boom");
  }
  EXPECT_TRUE(logged);
}

TEST_F(ExecutorTest, WatchdogRollsBackWhenHeartbeatsStop) {
  auto executor = serve_executor(true);
  ASSERT_TRUE(send(run_request(operation(1004, "FinderKiller", true))));
  EXPECT_EQ(next_notification(), started(1004));
  tracing::testing::ScopedCapture capture;
  ASSERT_TRUE(send(IpcRequest::Ping{}));  // starts the watchdog
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(12));  // a late heartbeat: a warning only
  ASSERT_TRUE(send(IpcRequest::Ping{}));
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(10));  // exactly twice the interval: no warning
  ASSERT_TRUE(send(IpcRequest::Ping{}));
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(20));  // four intervals of silence
  EXPECT_EQ(next_notification(), stopped(1004));
  int warnings = 0;
  bool presumed_dead = false;
  for (const auto& event : capture.events()) {
    warnings += event.message == "client is taking longer than double the heartbeat interval to respond";
    presumed_dead = presumed_dead || event.message.starts_with("client failed to respond within 4 times");
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(presumed_dead);
}

}  // namespace
}  // namespace vk::lockdown_core
