#include <algorithm>

#include "support.h"

namespace vk::lockdown_ipc {
namespace {

constexpr std::string_view kClient = "lockdown_ipc::client";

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

TEST_F(ClientCacheTest, CachesAClientOnlyAfterASuccessfulConnect) {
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

}  // namespace
}  // namespace vk::lockdown_ipc
