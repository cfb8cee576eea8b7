// The backend going away in the middle of an answer save and of a log upload, and coming back on
// the same address: nothing is reported saved that the backend did not take, the log keeps what
// was not sent, and once the backend is back every answer and every log line arrives.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "backend_app_fixture.h"
#include "protocol-client/methods.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "service/logger/logger_service.h"

namespace vk::app::testing {
namespace {

using fake_backend::FakeBackend;
using fake_backend::Reply;
using shell::Json;

constexpr std::string_view kAnswer =
    R"({"examId":"5","studentId":"6","answer":{"questionId":"7","answerBlocks":[{"blockId":1,"type":1,"body":"<p>x</p>","wordCount":1}],"version":2}})";

class BackendOutage : public BackendAppFixture {
 protected:
  void SetUp() override {
    BackendAppFixture::SetUp();
    ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
    drive_backoffs();
  }

  // Until `count` calls of `method` have reached the backend; false after a generous limit.
  bool wait_for_calls_of(std::string_view method, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (backend->calls(method).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  using ChannelOf = std::shared_ptr<grpc::Channel> (*)(grpc_client::NetworkManager&);
  // The channel of one of the manager's clients. Taken before a query runs: a query holds the
  // manager through its back-off waits.
  std::shared_ptr<grpc::Channel> channel(ChannelOf pick) {
    return runtime_.block_on(
        [](grpc_client::ManagerHandle shared, ChannelOf pick) -> asio::awaitable<std::shared_ptr<grpc::Channel>> {
          auto manager = co_await shared->lock();
          co_return pick(*manager);
        }(state().network_manager, pick));
  }

  // Brings the backend back and waits until the client's channel has connected to it again: gRPC
  // reconnects by itself, on its own back-off in real time.
  void restart_and_reconnect(const std::shared_ptr<grpc::Channel>& channel) {
    ASSERT_TRUE(channel);
    ASSERT_TRUE(backend->restart());
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    for (auto now = channel->GetState(true); now != GRPC_CHANNEL_READY; now = channel->GetState(true)) {
      ASSERT_TRUE(channel->WaitForStateChange(now, deadline)) << "the channel did not connect again within 60 s";
    }
  }

  static std::shared_ptr<grpc::Channel> authenticated(grpc_client::NetworkManager& manager) {
    return manager.authenticated_client() ? manager.authenticated_client()->client.channel() : nullptr;
  }
  static std::shared_ptr<grpc::Channel> event_log(grpc_client::NetworkManager& manager) {
    return manager.event_client() ? manager.event_client()->client.channel() : nullptr;
  }
};

TEST_F(BackendOutage, ASaveCutOffIsReportedAsFailedAndTheNextSaveArrivesOnce) {
  backend->script(protocol::kSaveTextualAnswerPath, {Reply::with(protocol::SaveTextualAnswerResponse()).held()});
  const auto saving = backend_->invoke("main", "save_textual_answer_stream",
                                       Json{{"textualAnswer", Json::parse(kAnswer)}});
  ASSERT_TRUE(wait_for_calls_of(protocol::kSaveTextualAnswerPath, 1)) << "waited for the save to reach the backend";
  backend->stop();

  // The answer was never taken, so it must not be reported as saved; the retries against the
  // absent backend end within their budget, as a connection failure after both attempts. The
  // last address gRPC tried names the refusal: localhost has an IPv4 and an IPv6 address.
  const std::string answer = text(backend_->wait(saving));
  const auto refused = [&](std::string_view address) {
    return fmt::format(
        "error: Failed to save textual answer after 2 attempts: status: Unavailable, message: \"failed to connect "
        "to all addresses; last error: UNKNOWN: {}:{}: Failed to connect to remote host: Connection refused\", "
        "details: [], metadata: MetadataMap {{ headers: {{}} }}",
        address, backend->port());
  };
  EXPECT_TRUE(answer == refused("ipv4:127.0.0.1") || answer == refused("ipv6:%5B::1%5D")) << answer;

  restart_and_reconnect(channel(authenticated));
  const auto before = backend->calls(protocol::kSaveTextualAnswerPath).size();
  EXPECT_EQ(call("save_textual_answer_stream", Json{{"textualAnswer", Json::parse(kAnswer)}}), "ok: true");
  EXPECT_EQ(backend->calls(protocol::kSaveTextualAnswerPath).size() - before, 1u);
}

TEST_F(BackendOutage, ASaveRetriedUntilTheBackendIsBackArrivesOnce) {
  const auto saves_through = channel(authenticated);
  backend->stop();
  hold = true;
  const auto saving = backend_->invoke("main", "save_textual_answer_stream",
                                       Json{{"textualAnswer", Json::parse(kAnswer)}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock.sleepers() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the save to back off after a failed try";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  restart_and_reconnect(saves_through);
  hold = false;
  EXPECT_EQ(text(backend_->wait(saving)), "ok: true");
  EXPECT_EQ(backend->calls(protocol::kSaveTextualAnswerPath).size(), 1u);
}

// A bare listener on the backend's port while the backend is gone: it takes each connection
// attempt and closes it at once, as a port without its server would, and counts them.
class AttemptCounter {
 public:
  explicit AttemptCounter(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { count(); });
  }
  ~AttemptCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  AttemptCounter(const AttemptCounter&) = delete;
  AttemptCounter& operator=(const AttemptCounter&) = delete;

  bool listening() const { return listening_; }
  std::size_t attempts() const { return attempts_; }

 private:
  void count() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 10) <= 0) continue;
      if (const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
        ::close(client);
        ++attempts_;
      }
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<std::size_t> attempts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The backend gone long enough for gRPC's own reconnection waits to have grown past 10 s, then
// back: the next save succeeds within 10 s of its return. The test holds the network manager
// meanwhile, so that no ping re-initialises the clients: only the channel's own reconnection can
// bring the saving client back. Slow: the outage lasts several seconds of real time.
using BackendReconnect = BackendOutage;

TEST_F(BackendReconnect, ASaveSucceedsWithinTenSecondsOfTheBackendsReturn) {
  auto held = std::make_optional(runtime_.block_on(state().network_manager->lock()));
  (*held)->set_timing({});  // the query's own back-off in real time
  const auto saves_through = authenticated(**held);
  ASSERT_TRUE(saves_through);
  backend->stop();
  {
    AttemptCounter counter(backend->port());
    ASSERT_TRUE(counter.listening());
    // gRPC waits 1 s after the first failed attempt, then 1.6 times longer each time, +/-20 %: after
    // the seventh it would wait at least 13 s. The channel is asked to connect whenever it is idle,
    // as calls would; the waits between attempts are gRPC's own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (counter.attempts() < 7) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "waited for seven connection attempts; " << counter.attempts() << " came";
      saves_through->GetState(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(backend->restart());
  const auto back = std::chrono::steady_clock::now();
  held.reset();
  EXPECT_EQ(call("save_textual_answer_stream", Json{{"textualAnswer", Json::parse(kAnswer)}}), "ok: true");
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(10));
}

// `count` entries "<prefix> <i>" appended to the event log the way the event-log layer writes them.
void append_event_log(const std::string& prefix, std::size_t count) {
  const auto dir = service::app_log_dir();
  ASSERT_TRUE(dir);
  std::ofstream out(*dir / "event-log", std::ios::binary | std::ios::app);
  for (std::size_t i = 0; i < count; ++i) {
    protocol::ClientLogEntry entry;
    entry.set_message(prefix + " " + std::to_string(i));
    std::string line;
    service::logger::append_entry_line(line, entry);
    out << line;
  }
}

// How often each entry's message arrived in the calls from `first` on.
std::map<std::string, int> arrivals(const FakeBackend& backend, std::size_t first) {
  std::map<std::string, int> seen;
  const auto calls = backend.calls(protocol::kStreamClientLogPath);
  for (std::size_t i = first; i < calls.size(); ++i)
    for (const auto& request : calls[i].decoded<protocol::StreamClientLogRequest>()) ++seen[request.entry().message()];
  return seen;
}

TEST_F(BackendOutage, AnUploadCutOffKeepsTheLogAndTheNextUploadSendsEveryLineOnce) {
  append_event_log("before", 450);
  std::vector<Reply> held(3, Reply::with(protocol::StreamClientLogResponse()).held());
  backend->script(protocol::kStreamClientLogPath, held);
  const auto uploading = backend_->invoke("main", "stream_logs", Json::object());
  ASSERT_TRUE(wait_for_calls_of(protocol::kStreamClientLogPath, 3)) << "waited for the three batches to arrive";
  backend->stop();

  EXPECT_EQ(text(backend_->wait(uploading)), "error: Failed to batch stream logs");
  const auto kept = *service::app_log_dir() / "event-log.sending";
  EXPECT_TRUE(std::filesystem::exists(kept)) << "the unsent log must be kept";

  // Lines logged while the backend was away go with the next upload too.
  append_event_log("during", 10);
  restart_and_reconnect(channel(event_log));
  const auto first = backend->calls(protocol::kStreamClientLogPath).size();
  ASSERT_EQ(call("stream_logs"), "ok: null");
  EXPECT_FALSE(std::filesystem::exists(kept));

  const auto seen = arrivals(*backend, first);
  EXPECT_EQ(seen.size(), 460u);
  for (const auto& [message, times] : seen) EXPECT_EQ(times, 1) << message;
  for (const std::string line : {"before 0", "before 449", "during 0", "during 9"})
    EXPECT_EQ(seen.count(line), 1u) << line;
}

}  // namespace
}  // namespace vk::app::testing
