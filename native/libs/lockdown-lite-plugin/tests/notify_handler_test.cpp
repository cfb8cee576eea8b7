// The notification handler over real sockets: the lockdown events each sequence of announcements
// and reports gives, the executor told when a lockdown starts, and one outcome per start while
// reports arrive on many connections at once.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "fixture.h"
#include "lockdown-ipc/client.h"
#include "outside_peer.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tracing/testing.h"
#include "tracing/tracing.h"

namespace vk::lockdown_lite_plugin {
namespace {

using shell::Json;
using namespace std::chrono_literals;

using lockdown_ipc::ExecutionResult;
using lockdown_ipc::ExecutionStatus;
using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using lockdown_shared::ActionRequiredError;
using Events = std::vector<std::pair<std::string, std::string>>;

// Stands in for the operation executor: counts LockdownStarting and answers with `reply`.
class ExecutorStandIn : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<std::expected<IpcReply, lockdown_ipc::IpcError>> handle_request(IpcRequest request) override {
    if (std::holds_alternative<IpcRequest::LockdownStarting>(request.value())) ++signals;
    co_return reply;
  }
  std::atomic<int> signals = 0;
  IpcReply reply = IpcReply::success();
};

IpcRequest announce(std::int64_t id) {
  lockdown_ipc::ApplicableOperation operation;
  operation.set_id(id);
  operation.set_definition_name("FinderKiller");
  return IpcRequest::RunOperation{operation};
}
IpcRequest report(std::int64_t id, ExecutionStatus status) {
  return IpcRequest::Notify{ExecutionResult{id, std::move(status)}};
}
IpcRequest started(std::int64_t id) { return report(id, ExecutionStatus::Started{}); }
IpcRequest stopped(std::int64_t id) { return report(id, ExecutionStatus::Stopped{}); }
IpcRequest failed(std::int64_t id, std::string text) { return report(id, ExecutionStatus::Error{std::move(text)}); }
IpcRequest needs_user(std::int64_t id, ActionRequiredError error) {
  return report(id, ExecutionStatus::ActionRequired{std::move(error)});
}

const std::string kNull = "null";

// Holds the report of one operation inside the handler's step, at its line "operation started",
// which the handler writes between taking the operation out of the pending set and looking
// whether that set is empty. It lets go once the other operation's report has got as far, or a
// moment after that report was sent, when the handler's lock keeps it out. A layer of the
// process-wide subscriber, installed once beside the captures' router.
class HoldInsideTheStep : public tracing::Layer {
 public:
  static HoldInsideTheStep& installed() {
    static const auto layer = [] {
      auto made = std::make_shared<HoldInsideTheStep>();
      tracing::testing::reset_global();
      const auto done = tracing::install_global(
          tracing::Subscriber().with(tracing::testing::router_layer()).with(made));
      EXPECT_TRUE(done.has_value());
      return made;
    }();
    return *layer;
  }

  void arm(std::int64_t held) {
    std::lock_guard lock(mutex_);
    held_ = std::to_string(held);
    other_.clear();
    armed_ = true;
    holding_ = other_started_ = released_ = false;
  }
  // The report of `other` is on its way.
  void other_sent(std::int64_t other) {
    std::lock_guard lock(mutex_);
    other_ = std::to_string(other);
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  bool holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

  void on_event(const tracing::Event& event) override {
    if (event.message != "operation started") return;
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    const auto id = field(event, "operation_id");
    if (!other_.empty() && id == other_) {
      other_started_ = true;
      changed_.notify_all();
      return;
    }
    if (id != held_ || holding_) return;
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, testing::wait_limit(), [this] { return !other_.empty() || !armed_; });
    changed_.wait_for(lock, 500ms, [this] { return other_started_ || !armed_; });
    holding_ = false;
    released_ = true;
    armed_ = false;
  }

 private:
  static std::string field(const tracing::Event& event, std::string_view name) {
    for (const auto& f : event.fields) {
      if (f.name.text() == name) return tracing::render(f.value);
    }
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_, other_;
  bool armed_ = false, holding_ = false, other_started_ = false, released_ = false;
};

class NotifyHandlerTest : public testing::Fixture {
 protected:
  NotifyHandlerTest() {
    build({});
    events_.listen(*app_, {kLockdownStarted, kLockdownStopped, kCriticalLockdownErrorEvent, kActionRequiredErrorEvent,
                           kAbortEvent});
    serve_notifications();
  }

  void serve_executor() { serve(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, executor_); }

  // Sends each request on a connection of its own and expects a success reply within the wait limit.
  void send(const std::vector<IpcRequest>& requests) {
    for (const auto& request : requests) {
      auto replied = app_->runtime().block_on(
          runtime::timeout(testing::wait_limit(), [](IpcRequest request) -> asio::awaitable<lockdown_ipc::IpcOutcome> {
            auto client = co_await IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
            if (!client) co_return std::unexpected(client.error());
            co_return co_await client->send_request(request);
          }(request)));
      ASSERT_TRUE(replied) << "no reply within the wait limit";
      auto& reply = *replied;
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->serialize(), "Success:");
    }
  }

  // Sends the requests `make` gives for 1 to `count` on one connection: whether each was answered
  // with success, all within the wait limit.
  bool send_on_one_connection(std::int64_t count, const std::function<IpcRequest(std::int64_t)>& make) {
    const auto sent = app_->runtime().block_on(runtime::timeout(
        testing::wait_limit(),
        [](std::int64_t count, const std::function<IpcRequest(std::int64_t)>& make) -> asio::awaitable<bool> {
          auto client = co_await IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
          if (!client) co_return false;
          for (std::int64_t id = 1; id <= count; ++id) {
            const IpcRequest request = make(id);
            auto reply = co_await client->send_request(request);
            if (!reply || !reply->is_success()) co_return false;
          }
          co_return true;
        }(count, make)));
    return sent && *sent;
  }

  static constexpr std::string_view kLockdownStarted = "lockdown_started";
  static constexpr std::string_view kLockdownStopped = "lockdown_stopped";
  std::shared_ptr<ExecutorStandIn> executor_ = std::make_shared<ExecutorStandIn>();
};

struct Case {
  std::string name;
  std::vector<IpcRequest> requests;
  Events events;
  int signals;                // LockdownStarting received by the executor
  std::size_t tracked_after;  // operation_count() at the end
};

TEST_F(NotifyHandlerTest, EventsOfEachSequenceOfReports) {
  serve_executor();
  const std::string error_2 = R"({"Notify":{"operation_id":2,"status":{"Error":"boom"}}})";
  const std::vector<Case> cases = {
      {"one operation starts", {announce(5), started(5)}, {{"lockdown_started", kNull}}, 1, 1},
      {"an error among three: reported once all reported, the started ones still tracked",
       {announce(1), announce(2), announce(3), started(1), failed(2, "boom"), started(3)},
       {{"critical_lockdown_error", error_2}},
       1,
       2},
      {"an error wins over an action required",
       {announce(1), announce(2), announce(3), needs_user(1, ActionRequiredError::OperationRequiresUserAction{1}),
        failed(2, "boom"), started(3)},
       {{"critical_lockdown_error", error_2}},
       1,
       1},
      {"only an action required, by operation",
       {announce(1), needs_user(1, ActionRequiredError::OperationRequiresUserAction{1})},
       {{"action_required_error",
         R"({"Notify":{"operation_id":1,"status":{"ActionRequired":{"OperationRequiresUserAction":1}}}})"}},
       1,
       0},
      {"only an action required, by processes",
       {announce(7), needs_user(7, ActionRequiredError::ManualProcessKillingRequired{"Zoom"})},
       {{"action_required_error",
         R"({"Notify":{"operation_id":7,"status":{"ActionRequired":{"ManualProcessKillingRequired":"Zoom"}}}})"}},
       1,
       0},
      {"a second start while the first is pending shares its outcome",
       {announce(1), announce(2), started(1), started(2)},
       {{"lockdown_started", kNull}},
       1,
       2},
      {"reports of operations never announced change nothing",
       {started(9), failed(8, "forged"), needs_user(7, ActionRequiredError::OperationRequiresUserAction{7}),
        IpcRequest::Abort{"forged"}},
       {},
       0,
       0},
      {"a stop while no lockdown is tracked: stopped once",
       {stopped(4), stopped(4), stopped(5)},
       {{"lockdown_stopped", kNull}},
       0,
       0},
      {"after a failed start, a forged stop and start change neither the outcome nor the stop",
       {announce(1), failed(1, "boom"), stopped(99), started(987654321), stopped(1)},
       {{"critical_lockdown_error", R"({"Notify":{"operation_id":1,"status":{"Error":"boom"}}})"},
        {"lockdown_stopped", kNull}},
       1,
       0},
      {"forged reports while a start is pending change nothing",
       {announce(1), started(99), failed(98, "forged"),
        needs_user(97, ActionRequiredError::OperationRequiresUserAction{97}), stopped(96), started(1)},
       {{"lockdown_started", kNull}},
       1,
       1},
      {"forged reports while a lockdown runs change nothing, its stop included",
       {announce(1), started(1), failed(99, "forged"),
        needs_user(98, ActionRequiredError::OperationRequiresUserAction{98}), started(97), stopped(96), stopped(1)},
       {{"lockdown_started", kNull}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"late reports of an earlier lockdown change nothing in the next",
       {announce(1), started(1), stopped(1), started(1), failed(1, "late"), announce(2), stopped(1), started(2),
        stopped(2)},
       {{"lockdown_started", kNull},
        {"lockdown_stopped", kNull},
        {"lockdown_started", kNull},
        {"lockdown_stopped", kNull}},
       2,
       0},
      {"a stop of an operation still pending changes nothing: its later start and stop count",
       {announce(1), announce(2), stopped(1), started(1), started(2), stopped(1), stopped(2)},
       {{"lockdown_started", kNull}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"an operation that failed is forgotten with its lockdown: its late stop changes nothing",
       {announce(1), announce(2), started(1), failed(2, "boom"), stopped(1), stopped(2)},
       {{"critical_lockdown_error", error_2}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"stops reported again or of operations no longer tracked: stopped once",
       {announce(1), started(1), stopped(1), stopped(1), stopped(4), stopped(5)},
       {{"lockdown_started", kNull}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"after a failed start, stopped once by the first stop",
       {announce(1), failed(1, "boom"), stopped(1), stopped(1)},
       {{"critical_lockdown_error", R"({"Notify":{"operation_id":1,"status":{"Error":"boom"}}})"},
        {"lockdown_stopped", kNull}},
       1,
       0},
      {"a new lockdown is stopped again",
       {announce(1), started(1), stopped(1), announce(2), started(2), stopped(2)},
       {{"lockdown_started", kNull},
        {"lockdown_stopped", kNull},
        {"lockdown_started", kNull},
        {"lockdown_stopped", kNull}},
       2,
       0},
      {"stopped when the last running operation stops",
       {announce(1), announce(2), started(1), started(2), stopped(1), stopped(2)},
       {{"lockdown_started", kNull}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"a failure after the start: stopped once, when the last operation stops",
       {announce(1), announce(2), started(1), started(2), failed(2, "screen locked"), stopped(2), stopped(1)},
       {{"lockdown_started", kNull},
        {"critical_lockdown_error", R"({"Notify":{"operation_id":2,"status":{"Error":"screen locked"}}})"},
        {"lockdown_stopped", kNull}},
       1,
       0},
      {"a roll-back operation's start evaluates nothing", {announce(-3), started(-3)}, {}, 1, 0},
      {"the failure of a roll-back the executor ran while stopping holds no stop back",
       {announce(1), started(1), failed(-1, "not restored"), stopped(1)},
       {{"lockdown_started", kNull}, {"lockdown_stopped", kNull}},
       1,
       0},
      {"a roll-back operation's action required does",
       {announce(-3), needs_user(-3, ActionRequiredError::OperationRequiresUserAction{-3})},
       {{"action_required_error",
         R"({"Notify":{"operation_id":-3,"status":{"ActionRequired":{"OperationRequiresUserAction":-3}}}})"}},
       1,
       0},
      {"a stale failure of operation 0 does not spoil the next start",
       {announce(0), failed(0, "display in mirror set found"), announce(1), started(1)},
       {{"lockdown_started", kNull}},
       2,
       1},
      {"the same failure of a running operation twice counts once, two texts twice",
       {announce(1), announce(2), started(1), failed(1, "x"), failed(1, "x"), failed(1, "y")},
       {},
       1,
       4},
      {"failures after the start: one lockdown error, the next start its own",
       {announce(1), announce(2), started(1), started(2), failed(1, "a"), failed(2, "b"),
        needs_user(2, ActionRequiredError::OperationRequiresUserAction{2}), IpcRequest::Abort{"x"}, announce(3),
        failed(3, "c")},
       {{"lockdown_started", kNull},
        {"critical_lockdown_error", R"({"Notify":{"operation_id":1,"status":{"Error":"a"}}})"},
        {"critical_lockdown_error", R"({"Notify":{"operation_id":3,"status":{"Error":"c"}}})"}},
       1,
       2},
      {"aborts: none while no lockdown is tracked, then one per start",
       {IpcRequest::Abort{"idle"}, announce(1), started(1), IpcRequest::Abort{""}, IpcRequest::Abort{"again"}},
       {{"lockdown_started", kNull}, {"abort", R"("")"}},
       1,
       1},
      {"requests the handler does not act on",
       {IpcRequest::Ping{}, IpcRequest::LockdownStarting{}, IpcRequest::RollbackOperations{},
        IpcRequest::StopOperation{}, IpcRequest::InstallerRequest{}},
       {},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew_notifications();
    events_.clear();
    executor_->signals = 0;
    send(c.requests);
    EXPECT_EQ(events_.all(), c.events);
    EXPECT_EQ(executor_->signals, c.signals);
    EXPECT_EQ(notify_->operation_count(), c.tracked_after);
  }
}

// Another program of the student's, a process of the same user, reports the start of the
// operation a start waits for, a failure and a stop of the one that runs, and an abort: the
// endpoint refuses its connection before reading anything, so the start stays pending and no
// outcome, stop or abort reaches the page. The application's own reports still give the outcome
// and the stop.
TEST_F(NotifyHandlerTest, AnotherProcessOfTheUserIsRefusedAndChangesNothing) {
  serve_executor();
  send({announce(1000), announce(1001), started(1001)});
  tracing::testing::ScopedCapture capture;
  const auto forged = lockdown_ipc::frames(
      {started(1000), failed(1001, "forged"), stopped(1001), IpcRequest::Abort{"forged"}});
  EXPECT_EQ(lockdown_ipc::sent_from_another_process(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, forged), "")
      << "the other process was answered";
  const auto events = capture.events();
  EXPECT_TRUE(std::ranges::any_of(
      events, [](const auto& event) { return event.message == "Refused a connection from another process"; }));
  EXPECT_TRUE(events_.all().empty());
  EXPECT_EQ(notify_->debug(),
            "NotifyHandler { pending_operations: {1000}, running_operations: {1001}, failed_operations: {} }");

  send({started(1000)});
  EXPECT_EQ(events_.all(), (Events{{"lockdown_started", kNull}}));
  send({stopped(1000), stopped(1001)});
  EXPECT_EQ(events_.all(), (Events{{"lockdown_started", kNull}, {"lockdown_stopped", kNull}}));
}

// Any local program may report without end: a flood of each kind of report on one connection
// leaves a bounded number of lines (a lockdown's own reports, 64 a minute, stay in full; a report
// that is never legitimate only once), and a count line a minute at most, each with its text cut
// short. The operations a lockdown waits for are announced first, on the same connection.
TEST_F(NotifyHandlerTest, AFloodOfReportsLeavesABoundedLog) {
  constexpr int kReports = 1000;
  const std::string text(10'000, 'x');
  using Make = std::function<IpcRequest(std::int64_t)>;
  struct Kind {
    std::string message;
    std::vector<Make> before;  // sent for every operation first
    Make report;
    std::size_t in_full;
  };
  const Make failure = [&](std::int64_t id) { return failed(id, text); };
  const std::vector<Kind> kinds = {
      {"execution failed", {announce}, failure, 64},
      {"action required",
       {announce},
       [&](std::int64_t id) { return needs_user(id, ActionRequiredError::ManualProcessKillingRequired{text}); },
       64},
      {"operation started", {announce}, started, 64},
      {"operation stopped", {announce, started}, stopped, 64},
      {"ignored a report of an operation the lockdown does not wait for", {}, failure, 64},
      {"rollback operations aren't supposed to run directly from frontend",
       {},
       [](std::int64_t id) { return announce(-id); },
       1},
      {"ignored an abort while no lockdown is tracked", {}, [&](std::int64_t) { return IpcRequest::Abort{text}; }, 1},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.message);
    tracing::testing::ScopedCapture capture;
    renew_notifications();
    for (const auto& before : kind.before)
      ASSERT_TRUE(send_on_one_connection(kReports, before)) << "the announcements were not all answered in time";
    ASSERT_TRUE(send_on_one_connection(kReports, kind.report))
        << "the reports were not all answered within the wait limit";
    std::size_t lines = 0;
    for (const auto& event : capture.events()) {
      if (event.message != kind.message) continue;
      ++lines;
      for (const auto& field : event.fields) EXPECT_LE(field.value.size(), 1100u) << field.name;
    }
    EXPECT_GE(lines, kind.in_full);
    EXPECT_LE(lines, kind.in_full + 2) << "a count line a minute at most besides";
  }
}

// A local program that has guessed the identifier of a running operation may report failures of
// it without end while a start waits for another: the handler keeps at most 64 of them and 1 MiB
// of their text (the application's bounds), for each start anew, and the start's own report
// still gives the outcome it gives alone.
TEST_F(NotifyHandlerTest, FailuresKeptWhileAStartIsPendingAreBounded) {
  serve_executor();
  constexpr std::size_t kKept = 64;
  const std::string long_text(1'048'576 / 4 + 1, 'x');
  const auto own_error = R"({"Notify":{"operation_id":1,"status":{"Error":"screen locked"}}})";
  struct Case {
    std::string name;
    std::int64_t count;
    std::function<IpcRequest(std::int64_t)> forged;
    std::size_t kept;
    IpcRequest own_report;
    std::optional<std::string> error_payload;  // none: any of the errors
  };
  const std::vector<Case> cases = {
      {"many errors", 1000, [](std::int64_t id) { return failed(2, "forged " + std::to_string(id)); }, kKept,
       started(1), std::nullopt},
      {"long errors", 8, [&](std::int64_t id) { return failed(2, long_text + std::to_string(id)); }, 3, started(1),
       std::nullopt},
      {"long errors at the next start", 8, [&](std::int64_t id) { return failed(2, long_text + std::to_string(id)); },
       3, started(1), std::nullopt},
      {"many actions required, then the operation's own error", 1000,
       [](std::int64_t id) {
         return needs_user(2, ActionRequiredError::ManualProcessKillingRequired{std::to_string(id)});
       },
       kKept, failed(1, "screen locked"), own_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send({announce(1), announce(2), started(2)});
    events_.clear();
    const std::size_t tracked = notify_->operation_count();
    ASSERT_TRUE(send_on_one_connection(c.count, c.forged)) << "the reports were not all answered within the wait limit";
    EXPECT_EQ(notify_->operation_count(), tracked + c.kept);
    EXPECT_TRUE(events_.all().empty());
    send({c.own_report});
    const auto outcome = events_.all();
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].first, "critical_lockdown_error");
    if (c.error_payload) {
      EXPECT_EQ(outcome[0].second, *c.error_payload);
    }
  }
}

// What a lockdown error shows the page of a text any local program may have chosen is cut short
// as a log line holds it.
TEST_F(NotifyHandlerTest, ALockdownErrorCarriesItsTextCutShort) {
  serve_executor();
  const std::string text(100'000, 'x');
  const std::string shown = Json(tracing::clipped(text)).dump();
  ASSERT_LT(shown.size(), 1100u);
  const std::vector<std::pair<IpcRequest, std::pair<std::string, std::string>>> cases = {
      {failed(1, text),
       {"critical_lockdown_error", R"({"Notify":{"operation_id":1,"status":{"Error":)" + shown + "}}}"}},
      {needs_user(1, ActionRequiredError::ManualProcessKillingRequired{text}),
       {"action_required_error",
        R"({"Notify":{"operation_id":1,"status":{"ActionRequired":{"ManualProcessKillingRequired":)" + shown + "}}}}"}},
      {IpcRequest::Abort{text}, {"abort", shown}},
  };
  for (const auto& [report, event] : cases) {
    SCOPED_TRACE(event.first);
    renew_notifications();
    send({announce(1), report});
    EXPECT_EQ(events_.all(), Events{event});
    events_.clear();
  }
}

// Any program of the user may announce operations without end and the handler holds them; a
// request costs it the same however many it holds, as the log span shows a few of them and how
// many there are.
TEST_F(NotifyHandlerTest, ARequestShowsAFewOfTheOperationsHeldAndTheirNumber) {
  serve_executor();
  constexpr std::int64_t kHeld = 10'000;
  ASSERT_TRUE(send_on_one_connection(kHeld, announce)) << "the announcements were not all answered in time";
  tracing::testing::ScopedCapture capture;
  send({IpcRequest::Ping{}});
  std::optional<std::string> self;
  for (const auto& event : capture.events()) {
    for (const auto& span : event.spans) {
      if (span.name != "handle_request") continue;
      for (const auto& field : span.fields)
        if (field.name == "self") self = field.value;
    }
  }
  ASSERT_TRUE(self) << "no span of the request";
  EXPECT_TRUE(self->starts_with("NotifyHandler { pending_operations: {")) << *self;
  EXPECT_NE(self->find(", … (10000 in all)}, running_operations: {}, failed_operations: {} }"), std::string::npos)
      << *self;
  EXPECT_EQ(std::ranges::count(*self, ','), static_cast<std::ptrdiff_t>(kShownMembers) + 2) << *self;
}

// Without the executor the start is reported as failed with the announcement itself; the
// announcement still counts, so the operations' own reports still give their outcome.
TEST_F(NotifyHandlerTest, AStartTheExecutorCannotBeToldOfIsACriticalError) {
  send({announce(5), started(5)});
  const auto all = events_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "critical_lockdown_error");
  EXPECT_TRUE(Json::parse(all[0].second).at("RunOperation").at("id") == "5") << all[0].second;
  EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"lockdown_started", kNull}));
}

TEST_F(NotifyHandlerTest, AnExecutorRefusingTheStartIsACriticalError) {
  executor_->reply = IpcReply::error("log locked");
  serve_executor();
  send({announce(5)});
  ASSERT_EQ(events_.count("critical_lockdown_error"), 1u);
  EXPECT_EQ(executor_->signals, 1);
}

// Many reports at once, each on its own connection: every round of a start gives exactly one
// outcome, and its stop exactly one lockdown_stopped.
TEST_F(NotifyHandlerTest, OneOutcomePerStartWhileReportsArriveAtOnce) {
  serve_executor();
  constexpr int kOperations = 16;
  constexpr int kRounds = 12;
  std::vector<std::int64_t> all_ids;
  for (std::int64_t id = 1; id <= kOperations; ++id) all_ids.push_back(id);
  auto concurrently = [this](const std::vector<std::int64_t>& ids, std::function<IpcRequest(std::int64_t)> make) {
    std::vector<IpcRequest> requests;
    for (const std::int64_t id : ids) requests.push_back(make(id));
    const auto all_succeeded = app_->runtime().block_on(
        runtime::timeout(testing::wait_limit(), [](std::vector<IpcRequest> requests) -> asio::awaitable<bool> {
          runtime::TaskSet<bool> tasks;
          for (auto& request : requests) {
            tasks.spawn([](IpcRequest request) -> asio::awaitable<bool> {
              auto client = co_await IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
              if (!client) co_return false;
              auto reply = co_await client->send_request(request);
              co_return reply && reply->is_success();
            }(std::move(request)));
          }
          bool ok = true;
          for (auto& result : co_await tasks.join_all()) ok = ok && result && *result;
          co_return ok;
        }(std::move(requests))));
    EXPECT_TRUE(all_succeeded && *all_succeeded);
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    events_.clear();
    const bool with_failures = round % 2 == 1;
    auto fails = [&](std::int64_t id) { return with_failures && id % 5 == 0; };
    concurrently(all_ids, announce);
    concurrently(all_ids, [&](std::int64_t id) { return fails(id) ? failed(id, "no") : started(id); });
    const auto outcome = events_.all();
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].first, with_failures ? "critical_lockdown_error" : "lockdown_started");
    events_.clear();
    // The executor reports Stopped only for operations that started.
    std::vector<std::int64_t> running;
    std::ranges::copy_if(all_ids, std::back_inserter(running), [&](std::int64_t id) { return !fails(id); });
    concurrently(running, stopped);
    EXPECT_EQ(events_.all(), (Events{{"lockdown_stopped", kNull}}));
    EXPECT_EQ(notify_->operation_count(), 0u);
  }
  EXPECT_EQ(executor_->signals, kRounds);
}

// The two reports that leave nothing pending, the first held inside its step while the second
// arrives: one outcome all the same (without the handler's lock both would find the pending set
// empty and each emit one). Each report runs on a runtime of its own, so that holding the one
// holds nothing of the other.
TEST_F(NotifyHandlerTest, AReportHeldInsideItsStepWhileAnotherArrivesGivesOneOutcome) {
  serve_executor();
  send({announce(1), announce(2)});
  auto& hold = HoldInsideTheStep::installed();
  hold.arm(1);
  struct Disarm {
    HoldInsideTheStep& hold;
    ~Disarm() { hold.disarm(); }
  } disarm{hold};
  runtime::Runtime first_runtime(1), second_runtime(1);
  auto report = [this](runtime::Runtime& runtime, IpcRequest request) {
    return runtime.block_on(notify_->handle_request(std::move(request)));
  };
  auto first = std::async(std::launch::async, report, std::ref(first_runtime), started(1));
  ASSERT_TRUE(testing::wait_until([&] { return hold.holding(); }, "the first report to be held in its step"));
  hold.other_sent(2);
  auto second = std::async(std::launch::async, report, std::ref(second_runtime), started(2));
  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(testing::wait_limit()), std::future_status::ready) << "a report was not answered";
    const auto reply = answer->get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->is_success());
  }
  EXPECT_TRUE(hold.released());
  EXPECT_EQ(events_.all(), (Events{{"lockdown_started", kNull}}));
  EXPECT_EQ(notify_->operation_count(), 2u);
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
