// The time from run_all to lockdown_started with the eleven default operations on the stand-in:
// announcements, the start signal, the executor's runs and every measure's report, on a headless
// application whose main thread carries out the display capture. Compared with the same
// operations sent straight to the executor, each timed until every measure has reported that it
// started, so that the ratio is what the bridge adds to a lockdown's start. Every round ends
// with the stops of its start completed; the sides alternate and the medians are printed.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
    // Cached clients first: their sockets belong to the application's runtime.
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
  // Sends each default operation in one request kind straight to the executor.
  bool send_each(bool run) {
    return app_->runtime().block_on(
        [](std::vector<lockdown_ipc::ApplicableOperation> operations, bool run) -> asio::awaitable<bool> {
          auto client = co_await lockdown_ipc::IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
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
        }(operations_, run));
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

// The same operations without the bridge: the notification handler emits lockdown_started for
// each report of an operation it was never told of, so the last report is the eleventh event.
// The stops are sent the same way and awaited until the last one has reported.
std::optional<double> executor_runs_to_every_report() {
  auto& b = bridge();
  const int started = b.started_ + static_cast<int>(b.operations_.size());
  const auto begun = Clock::now();
  if (!b.send_each(true) || !b.until(b.started_, started)) {
    std::fprintf(stderr, "the executor did not start every operation\n");
    return std::nullopt;
  }
  const std::chrono::duration<double> taken = Clock::now() - begun;
  const int stopped = b.stopped_ + 1;
  if (!b.send_each(false) || !b.until(b.stopped_, stopped)) {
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
  harness.reset();
  return result ? 0 : 1;
}
