// The time from run_all to lockdown_started with the eleven default operations on the stand-in:
// announcements, the start signal, the executor's runs and every measure's report, on a headless
// application whose main thread carries out the display capture. Compared with the same
// operations sent straight to the executor, each timed until every measure has reported that it
// started, so that the ratio is what the bridge adds to a lockdown's start.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "../tests/measures.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "lockdown-lite-plugin/notify_handler.h"
#include "lockdown-lite-plugin/plugin.h"
#include "macos-standin/tools.h"
#include "runtime/time.h"
#include "shell/headless.h"

namespace {

using namespace vk;
using Clock = std::chrono::steady_clock;

// Mean seconds per start of each benchmark, for the closing ratio.
std::map<std::string, double> mean_seconds;

class Bridge {
 public:
  Bridge() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-bridge-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::setenv(variable, home_.c_str(), 1);
    tools_.emplace(home_ / "tools");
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
    std::filesystem::remove_all(home_);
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
    return app_->runtime().block_on([](std::vector<lockdown_ipc::ApplicableOperation> operations,
                                       bool run) -> asio::awaitable<bool> {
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

void finish(benchmark::State& state, const std::string& name, double total) {
  if (state.iterations() > 0) mean_seconds[name] = total / static_cast<double>(state.iterations());
}

void run_all_to_lockdown_started(benchmark::State& state) {
  auto& b = bridge();
  const shell::Json start{{"orgId", 1}, {"studentId", 2}, {"lockdown", true}, {"clipboard", true}};
  const shell::Json stop{{"lockdown", true}, {"clipboard", true}};
  double total = 0;
  for (auto _ : state) {
    const int started = b.started_ + 1;
    const auto begun = Clock::now();
    if (!b.call("run_all", start) || !b.until(b.started_, started)) {
      state.SkipWithError("run_all did not reach lockdown_started");
      break;
    }
    const std::chrono::duration<double> taken = Clock::now() - begun;
    state.SetIterationTime(taken.count());
    total += taken.count();
    const int stopped = b.stopped_ + 1;
    if (!b.call("stop_all", stop) || !b.until(b.stopped_, stopped)) {
      state.SkipWithError("stop_all did not reach lockdown_stopped");
      break;
    }
  }
  finish(state, "bridge", total);
}
BENCHMARK(run_all_to_lockdown_started)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same operations without the bridge: the notification handler emits lockdown_started for
// each report of an operation it was never told of, so the last report is the eleventh event.
void executor_runs_to_every_report(benchmark::State& state) {
  auto& b = bridge();
  const int count = static_cast<int>(b.operations_.size());
  double total = 0;
  for (auto _ : state) {
    const int started = b.started_ + count;
    const auto begun = Clock::now();
    if (!b.send_each(true) || !b.until(b.started_, started)) {
      state.SkipWithError("the executor did not start every operation");
      break;
    }
    const std::chrono::duration<double> taken = Clock::now() - begun;
    state.SetIterationTime(taken.count());
    total += taken.count();
    if (!b.send_each(false)) {
      state.SkipWithError("the executor did not stop every operation");
      break;
    }
  }
  finish(state, "executor", total);
}
BENCHMARK(executor_runs_to_every_report)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (mean_seconds.contains("bridge") && mean_seconds.contains("executor")) {
    std::printf("\nratio: run_all to lockdown_started / the executor alone, %zu operations: %.2f (%.2f ms / %.2f ms)\n",
                bridge().operations_.size(), mean_seconds["bridge"] / mean_seconds["executor"],
                mean_seconds["bridge"] * 1e3, mean_seconds["executor"] * 1e3);
  }
  harness.reset();
  benchmark::Shutdown();
  return 0;
}
