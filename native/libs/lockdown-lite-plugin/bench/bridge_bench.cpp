// The time from run_all to lockdown_started with the eleven default operations on the stand-in:
// announcements, the start signal, the executor's runs and every measure's report, on a headless
// application whose main thread carries out the display capture. Compared with the same
// operations sent straight to the executor, each timed until every measure has reported that it
// started, so that the ratio is what the bridge adds to a lockdown's start. Every round ends
// with the stops of its start completed; the sides alternate and the medians are printed.
//
// Then what the operations a notification handler holds cost a request: a start's own requests
// (an operation's announcement and its report that it started) sent to a handler that holds
// 100,000 announcements that no report follows, as any program of the user could send them,
// against the same requests sent to a handler that holds none. Both handlers serve their own
// endpoint in this application and also wait for one real operation that never reports, so
// that neither start comes to an outcome; INFO lines and spans are taken, as the application's
// log takes them. The sides alternate.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "../tests/measures.h"
#include "bench_ratios/interleaved.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "lockdown-lite-plugin/notify_handler.h"
#include "lockdown-lite-plugin/plugin.h"
#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "runtime/time.h"
#include "shell/headless.h"
#include "tracing/tracing.h"

namespace {

using namespace vk;
using Clock = std::chrono::steady_clock;

class Bridge {
 public:
  Bridge() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-bridge-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::setenv(variable, home_.c_str(), 1);
    tools_.emplace(home_ / "tools");
    // The student has granted the automation permission that the Finder measure needs.
    if (!macos_standin::set_granted(macos_standin::Privacy::automation, true)) std::abort();
    lockdown_ipc::set_socket_directory(home_ / "ipc");
    auto built = shell::Builder()
                     .plugin(lockdown_lite_plugin::init({.handlers = lockdown_lite_plugin::testing::complete_handlers(),
                                                         .recovery_log_work_factor = 1,
                                                         .clock = &watcher_clock_}))
                     .worker_threads(2)
                     .build(backend_);
    app_ = built.value();
    (void)app_->start();
    auto window = app_->create_window({.label = "main", .title = "Bench"}).value();
    (void)window->add_child({.label = "main", .url = shell::WebviewUrl::app("index.html")}, {}, {800, 600});
    backend_->pump();
    auto server = std::make_shared<lockdown_ipc::IpcServer>(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
    server->register_handler(std::make_shared<lockdown_lite_plugin::NotifyHandler>(app_));
    app_->spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server));
    app_->listen("lockdown_started", [this](std::uint32_t, const shell::Json&) { ++started_; });
    app_->listen("lockdown_stopped", [this](std::uint32_t, const shell::Json&) { ++stopped_; });
    const auto defaults = lockdown_core::hardcoded_default_operations().value();
    for (const auto& [id, operation] : defaults) operations_.push_back(operation);
    while (!std::filesystem::exists(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)) ||
           !std::filesystem::exists(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Bridge() {
    // The cached clients go once the application has ended but before its loops go: a report
    // still in flight at the end caches its client on them.
    app_->shutdown();
    lockdown_ipc::AsyncClientManager::reset();
    app_.reset();
    // A stand-in tool that is still ending may yet write there: removed as far as it goes.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Calls a command and pumps the main thread until it has answered.
  bool call(const std::string& command, shell::Json args) {
    auto answer = backend_->wait(backend_->invoke("main", "plugin:lockdown-lite|" + command, std::move(args)));
    return answer && *answer;
  }
  // Pumps the main thread until `count` reaches `target`.
  bool until(const std::atomic<int>& count, int target) {
    return backend_->pump_until([&] { return count.load() >= target; });
  }
  // Sends each default operation in one request kind to `endpoint`: straight to the executor, or
  // announced to the notification handler.
  bool send_each(std::string_view endpoint, bool run) {
    return app_->runtime().block_on([](std::string endpoint, std::vector<lockdown_ipc::ApplicableOperation> operations,
                                       bool run) -> asio::awaitable<bool> {
      auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
      if (!client) co_return false;
      for (const auto& operation : operations) {
        // Awaited one branch at a time (native/README.md, coroutines).
        lockdown_ipc::IpcOutcome reply;
        if (run) {
          reply = co_await client->run_operation(operation);
        } else {
          reply = co_await client->stop_operation(operation);
        }
        if (!reply || !reply->is_success()) co_return false;
      }
      co_return true;
    }(std::string(endpoint), operations_, run));
  }

  std::filesystem::path home_;
  std::optional<macos_standin::ToolDriver> tools_;
  runtime::ManualClock watcher_clock_;
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
  std::vector<lockdown_ipc::ApplicableOperation> operations_;
  std::atomic<int> started_ = 0;
  std::atomic<int> stopped_ = 0;
};

// A notification handler of its own endpoint, for the requests a held operation may slow down.
class HandlerUnderLoad {
 public:
  HandlerUnderLoad(Bridge& bridge, std::string endpoint, std::int64_t held) : bridge_(bridge), endpoint_(endpoint) {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(endpoint);
    server->register_handler(std::make_shared<lockdown_lite_plugin::NotifyHandler>(bridge.app_));
    bridge.app_->spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server));
    while (!std::filesystem::exists(lockdown_ipc::socket_path(endpoint))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The operation that keeps the start from coming to an outcome, then the held ones.
    auto waiting = bridge.operations_.back();
    waiting.set_id(kNeverReported);
    ready_ = send(1,
                  [&](std::int64_t) -> lockdown_ipc::IpcRequest {
                    return lockdown_ipc::IpcRequest::RunOperation{waiting};
                  }) &&
             send(held, [](std::int64_t id) -> lockdown_ipc::IpcRequest {
               lockdown_ipc::ApplicableOperation forged;
               forged.set_id(kFirstHeld + id);
               forged.set_definition_name("FinderKiller");
               return lockdown_ipc::IpcRequest::RunOperation{forged};
             });
  }

  // Seconds per request of a start's own requests for one operation, kPairs times over.
  std::optional<double> sample() {
    if (!ready_) return std::nullopt;
    const auto operation = bridge_.operations_.front();
    const auto begun = Clock::now();
    const bool sent = send(2 * kPairs, [&](std::int64_t n) -> lockdown_ipc::IpcRequest {
      if (n % 2 == 1) return lockdown_ipc::IpcRequest::RunOperation{operation};
      return lockdown_ipc::IpcRequest::Notify{{operation.id(), lockdown_ipc::ExecutionStatus::Started{}}};
    });
    if (!sent) {
      std::fprintf(stderr, "a request to %s was not answered\n", endpoint_.c_str());
      return std::nullopt;
    }
    const std::chrono::duration<double> taken = Clock::now() - begun;
    return taken.count() / (2 * kPairs);
  }

 private:
  static constexpr std::int64_t kNeverReported = 900'000'000;
  static constexpr std::int64_t kFirstHeld = 1'000'000'000;
  static constexpr std::int64_t kPairs = 200;

  // Sends the requests `make` gives for 1 to `count` on one connection; whether all succeeded.
  bool send(std::int64_t count, const std::function<lockdown_ipc::IpcRequest(std::int64_t)>& make) {
    return bridge_.app_->runtime().block_on(
        [](std::string endpoint, std::int64_t count,
           const std::function<lockdown_ipc::IpcRequest(std::int64_t)>& make) -> asio::awaitable<bool> {
          auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
          if (!client) co_return false;
          for (std::int64_t n = 1; n <= count; ++n) {
            const lockdown_ipc::IpcRequest request = make(n);
            auto reply = co_await client->send_request(request);
            if (!reply || !reply->is_success()) co_return false;
          }
          co_return true;
        }(endpoint_, count, make));
  }

  Bridge& bridge_;
  std::string endpoint_;
  bool ready_ = false;
};

// A log that takes lines and writes them nowhere.
class Discard : public tracing::Layer {
 public:
  void on_event(const tracing::Event&) override {}
};

// Made on first use and ended by main, before the process's static objects go.
std::optional<Bridge> harness;

Bridge& bridge() {
  if (!harness) harness.emplace();
  return *harness;
}

const shell::Json kStartAll{{"orgId", 1}, {"studentId", 2}, {"lockdown", true}, {"clipboard", true}};
const shell::Json kStopAll{{"lockdown", true}, {"clipboard", true}};

// One start through the bridge: run_all until lockdown_started; then, untimed, stop_all until
// lockdown_stopped, so that the next round starts from the same state.
std::optional<double> run_all_to_lockdown_started() {
  auto& b = bridge();
  const int started = b.started_ + 1;
  const auto begun = Clock::now();
  if (!b.call("run_all", kStartAll) || !b.until(b.started_, started)) {
    std::fprintf(stderr, "run_all did not reach lockdown_started\n");
    return std::nullopt;
  }
  const std::chrono::duration<double> taken = Clock::now() - begun;
  const int stopped = b.stopped_ + 1;
  if (!b.call("stop_all", kStopAll) || !b.until(b.stopped_, stopped)) {
    std::fprintf(stderr, "stop_all did not reach lockdown_stopped\n");
    return std::nullopt;
  }
  return taken.count();
}

// The same operations without the bridge: announced to the notification handler first, untimed,
// as it counts the reports of announced operations only; then sent straight to the executor and
// timed until lockdown_started, which the handler emits once the last of them has reported that
// it started. The stops are sent the same way and awaited until the last one has reported.
std::optional<double> executor_runs_to_every_report() {
  auto& b = bridge();
  if (!b.send_each(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, true)) {
    std::fprintf(stderr, "the operations could not be announced\n");
    return std::nullopt;
  }
  const int started = b.started_ + 1;
  const auto begun = Clock::now();
  if (!b.send_each(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, true) || !b.until(b.started_, started)) {
    std::fprintf(stderr, "the executor did not start every operation\n");
    return std::nullopt;
  }
  const std::chrono::duration<double> taken = Clock::now() - begun;
  const int stopped = b.stopped_ + 1;
  if (!b.send_each(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, false) || !b.until(b.stopped_, stopped)) {
    std::fprintf(stderr, "the executor did not stop every operation\n");
    return std::nullopt;
  }
  return taken.count();
}

}  // namespace

int main() {
  const auto result = vk::bench::compare_samples(
      fmt::format("run_all to lockdown_started / the executor alone, {} operations", bridge().operations_.size()),
      run_all_to_lockdown_started, executor_runs_to_every_report, 21);
  constexpr std::int64_t kHeld = 100'000;
  std::optional<vk::bench::Result> held;
  {
    // The application's log takes INFO lines and the spans they are in; where they are written
    // makes no difference to the two sides.
    if (!vk::tracing::install_global(
            vk::tracing::Subscriber().with(std::make_shared<Discard>(), vk::tracing::LevelFilter::info))) {
      std::fprintf(stderr, "the log could not be installed\n");
      return 1;
    }
    HandlerUnderLoad loaded(bridge(), "bench_notify_loaded", kHeld);
    HandlerUnderLoad fresh(bridge(), "bench_notify_fresh", 0);
    held = vk::bench::compare_samples(
        fmt::format("a start's request with {} forged announcements held / with none held (goal: at most 2)", kHeld),
        [&] { return loaded.sample(); }, [&] { return fresh.sample(); });
  }
  harness.reset();
  return result && held ? 0 : 1;
}
