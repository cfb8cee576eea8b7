#include <algorithm>

#include "outside_peer.h"
#include "support.h"

namespace vk::lockdown_ipc {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kClient = "lockdown_ipc::client";
constexpr std::string_view kCache = "lockdown_ipc::client_manager";

// A server that records the text of every request it receives.
class RecordingServer {
 public:
  explicit RecordingServer(std::string endpoint) : server_(std::move(endpoint)) {
    server_.register_handler(handler([this](IpcRequest request) -> asio::awaitable<Reply> {
      std::lock_guard lock(mutex_);
      received_.push_back(request.serialize().value());
      co_return IpcReply::success();
    }));
  }
  IpcServer& server() { return server_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  IpcServer server_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

using ClientCacheTest = IpcTest;

// The reports handed over because they could not be delivered, as "<result's debug form>: <error>".
class Undelivered {
 public:
  Undelivered() {
    AsyncClientManager::on_undelivered_report([this](const ExecutionResult& result, const IpcError& error) {
      std::lock_guard lock(mutex_);
      taken_.push_back(tracing::debug_string(result) + ": " + error.message());
    });
  }
  ~Undelivered() { AsyncClientManager::on_undelivered_report({}); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> taken_;
};

TEST_F(ClientCacheTest, CachesAClientOnlyAfterASuccessfulConnect) {
  runtime::ManualClock clock;
  runtime::BackoffSettings once = kReportRetry;
  once.max_elapsed_time = 0s;  // a single attempt
  AsyncClientManager::configure_report_retry(once, kReportLimit, clock);
  const auto early = run(AsyncClientManager::notify_operation_started(1));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().cause()->kind(), IoErrorKind::NotFound);
  EXPECT_TRUE(AsyncClientManager::cached_endpoints().empty());

  RecordingServer notify{std::string(LOCKDOWN_NOTIFY_ENDPOINT)};
  auto task = serve(notify.server());
  capture.clear();
  const auto replies = run([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> replies;
    replies.push_back(show(co_await AsyncClientManager::notify_operation_started(1)));
    replies.push_back(show(co_await AsyncClientManager::notify_operation_stopped(1)));
    replies.push_back(show(co_await AsyncClientManager::notify_operation_failed(1, "")));
    replies.push_back(show(co_await AsyncClientManager::abort_lockdown("mirrored")));
    co_return replies;
  }());
  EXPECT_EQ(replies, std::vector<std::string>(4, "Success:"));
  EXPECT_EQ(notify.received(), (std::vector<std::string>{
                                   R"(Notify:{"operation_id":1,"status":"Started"})",
                                   R"(Notify:{"operation_id":1,"status":"Stopped"})",
                                   R"(Notify:{"operation_id":1,"status":{"Error":""}})",
                                   R"(Abort:"mirrored")",
                               }));
  EXPECT_EQ(std::ranges::count(logged(kClient), "INFO Connected to IPC server at 'lockdown_notify_ipc'"), 1);
  EXPECT_EQ(AsyncClientManager::cached_endpoints(), std::vector<std::string>{"lockdown_notify_ipc"});
}

TEST_F(ClientCacheTest, SendsToEachEndpointOnItsOwnClient) {
  RecordingServer lite{std::string(LOCKDOWN_LITE_ENDPOINT)};
  RecordingServer other{"watchdog"};
  auto lite_task = serve(lite.server());
  auto other_task = serve(other.server());
  EXPECT_EQ(show(run(AsyncClientManager::signal_lockdown_starting())), "Success:");
  EXPECT_EQ(show(run(AsyncClientManager::rollback_operations("watchdog"))), "Success:");
  EXPECT_EQ(show(run(AsyncClientManager::send_request("watchdog", IpcRequest::Ping{}))), "Success:");
  // A name and the socket path it leads to are different keys.
  EXPECT_EQ(show(run(AsyncClientManager::send_request(socket_path("watchdog"), IpcRequest::Ping{}))), "Success:");
  EXPECT_EQ(lite.received(), std::vector<std::string>{"LockdownStarting:"});
  EXPECT_EQ(other.received(), (std::vector<std::string>{"RollbackOperations:", "Ping:", "Ping:"}));
  auto cached = AsyncClientManager::cached_endpoints();
  std::ranges::sort(cached);
  EXPECT_EQ(cached, (std::vector<std::string>{socket_path("watchdog"), "lockdown_lite_ipc", "watchdog"}));
}

TEST_F(ClientCacheTest, ManyFirstUsesAtOnceAreAllDeliveredAndLeaveOneEntry) {
  constexpr int kTasks = 16;
  RecordingServer notify{std::string(LOCKDOWN_NOTIFY_ENDPOINT)};
  auto task = serve(notify.server());
  std::vector<runtime::JoinHandle<IpcOutcome>> reports;
  for (int id = 0; id < kTasks; ++id)
    reports.push_back(runtime.spawn(AsyncClientManager::notify_operation_started(id)));
  for (auto& report : reports) EXPECT_EQ(show(*run(report.join())), "Success:");
  EXPECT_EQ(notify.received().size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(AsyncClientManager::cached_endpoints(), std::vector<std::string>{"lockdown_notify_ipc"});
}

// A report of the lockdown that cannot reach this process's own notification server is tried
// again on the report retry's clock and, once that has run out, logged and handed over in this
// process; one whose server comes back meanwhile is delivered. Another process at the path is
// never sent the report.
TEST_F(ClientCacheTest, AReportThatDoesNotReachThisProcessIsTriedAgainThenHandedOver) {
  enum class Path { TakenByAnotherProcess, Gone, Refusing, BackInTime };
  const std::string path = socket_path(LOCKDOWN_NOTIFY_ENDPOINT);
  for (const Path row : {Path::TakenByAnotherProcess, Path::Gone, Path::Refusing, Path::BackInTime}) {
    SCOPED_TRACE(static_cast<int>(row));
    AsyncClientManager::reset();
    runtime::ManualClock clock;
    AsyncClientManager::configure_report_retry(kReportRetry, kReportLimit, clock);
    Undelivered undelivered;
    std::filesystem::create_directories(socket_directory());
    std::filesystem::remove(path);
    const auto received = temp() / "received";
    std::optional<OutsideServer> outside;
    if (row == Path::TakenByAnotherProcess) outside.emplace(path, received);
    if (row == Path::Refusing) {
      // A socket file that nothing listens on, as a server that ended leaves it.
      const sockaddr_un address = unix_address(path);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    capture.clear();

    auto report = runtime.spawn(AsyncClientManager::notify_operation_failed(7, "screen was locked"));
    std::optional<RecordingServer> own;
    std::optional<runtime::JoinHandle<std::expected<void, IpcError>>> serving;
    int pauses = 0;
    while (!report.is_finished()) {
      if (clock.sleepers() < 2) {  // the report's limit and a pause between attempts
        std::this_thread::yield();
        continue;
      }
      if (++pauses == 2 && row == Path::BackInTime) {
        own.emplace(std::string(LOCKDOWN_NOTIFY_ENDPOINT));
        serving.emplace(serve(own->server()));
      }
      clock.advance(kReportRetry.max_interval);
    }
    const IpcOutcome outcome = *run(report.join());
    const std::string result = R"(ExecutionResult { operation_id: 7, status: Error("screen was locked") })";
    if (row == Path::BackInTime) {
      EXPECT_EQ(show(outcome), "Success:");
      EXPECT_EQ(own->received(),
                std::vector<std::string>{R"(Notify:{"operation_id":7,"status":{"Error":"screen was locked"}})"});
      EXPECT_TRUE(undelivered.taken().empty());
      AsyncClientManager::reset();  // the cached connection ends, so that the server can
      own->server().stop_flag()->store(true);
      EXPECT_TRUE(run(serving->join()).value());
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_GT(pauses, 2) << "tried again";
    EXPECT_EQ(undelivered.taken(), std::vector<std::string>{result + ": " + outcome.error().message()});
    const auto lines = logged(kCache);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], R"(ERROR a lockdown report did not reach this application's notification endpoint )"
                        R"(operation_id=7 status=Error("screen was locked") err=)" +
                            outcome.error().message());
    if (row == Path::TakenByAnotherProcess) {
      EXPECT_EQ(outcome.error().kind(), IpcError::Kind::SecurityViolation);
      EXPECT_EQ(test_files::read_file(received), "") << "the other process was sent the report";
    }
  }
}

// Processes of the user that connect and close without end crowd the notification server's
// backlog: each of the application's reports is still delivered, or handed over in this process,
// within the report retry's bound.
TEST_F(ClientCacheTest, ReportsDuringAFloodOfConnectionsAreDeliveredOrHandedOver) {
  constexpr int kReports = 16;
  RecordingServer notify{std::string(LOCKDOWN_NOTIFY_ENDPOINT)};
  // The server on threads of its own: the bound judged here is the client's, whatever the flood
  // costs the server.
  runtime::Runtime server_runtime{2};
  auto task = server_runtime.spawn(notify.server().start());
  for (const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
       server_at(socket_path(LOCKDOWN_NOTIFY_ENDPOINT)) != ::getpid();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not listen within the wait limit";
    std::this_thread::sleep_for(1ms);
  }
  Undelivered undelivered;
  ConnectionFlood flood(socket_path(LOCKDOWN_NOTIFY_ENDPOINT), 8);
  std::vector<runtime::JoinHandle<IpcOutcome>> reports;
  for (int id = 1; id <= kReports; ++id) {
    reports.push_back(runtime.spawn(AsyncClientManager::notify_operation_started(id)));
    if (id % 4 == 0) std::this_thread::sleep_for(5ms);
  }
  int answered = 0;
  for (auto& report : reports) {
    auto outcome = run(runtime::timeout(test_files::wait_limit(), report.join()));
    ASSERT_TRUE(outcome) << "a report took longer than the wait limit";
    if (**outcome && (***outcome).is_success()) ++answered;
  }
  // A report whose reply did not come back in time may have reached the server and been handed
  // over too: the page then learns of a failure, never of nothing.
  EXPECT_GE(static_cast<int>(notify.received().size()), answered);
  EXPECT_EQ(answered + static_cast<int>(undelivered.taken().size()), kReports);
}

}  // namespace
}  // namespace vk::lockdown_ipc
