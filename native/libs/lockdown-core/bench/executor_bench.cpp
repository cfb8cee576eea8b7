// One executor round trip over a real Unix socket: a client sends RunOperation and waits for the
// reply, while the executor looks the handler up, creates the (absent) roll-back operation,
// starts the run task of a no-op handler and records the operation. Reported as the mean and as
// the 50th and 99th percentiles of the single exchanges.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "lockdown-core/executor_config.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/endpoint.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"

namespace {

using namespace vk;
using namespace vk::lockdown_core;
using Clock = std::chrono::steady_clock;

class NoOpHandler : public OperationHandler {
public:
  asio::awaitable<Outcome> run(const ApplicableOperation&) override { co_return Outcome{}; }
};

double percentile(std::vector<double> samples, double fraction) {
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

void executor_round_trip(benchmark::State& state) {
  test_files::TempDir dir;
  lockdown_ipc::set_socket_directory(dir / "run");
  runtime::Runtime runtime(2);
  HandlerTable handlers;
  handlers["FinderKiller"] = [](const OperationDefinition&) { return std::make_unique<NoOpHandler>(); };
  auto server = runtime
                    .block_on(OperationExecutorConfig::create({.folder = dir / "data",
                                                               .endpoint_name = "lockdown_lite_ipc",
                                                               .recovery_log_file = "qz_recovery_log",
                                                               .handlers = std::move(handlers)}))
                    .value();
  auto serving = runtime.spawn(server.start());

  ApplicableOperation operation;
  operation.set_id(1004);
  operation.set_definition_id(1004);
  operation.set_definition_name("FinderKiller");
  operation.set_name("FinderKiller");
  const lockdown_ipc::IpcRequest request = lockdown_ipc::IpcRequest::RunOperation{operation};

  std::optional<lockdown_ipc::IpcClient> client;
  while (!client) {
    auto connected = runtime.block_on(lockdown_ipc::IpcClient::connect("lockdown_lite_ipc"));
    if (connected) client.emplace(std::move(*connected));
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto seconds = runtime.block_on([](lockdown_ipc::IpcClient& client,
                                             const lockdown_ipc::IpcRequest& request) -> asio::awaitable<double> {
      const auto start = Clock::now();
      const auto reply = co_await client.send_request(request);
      const std::chrono::duration<double> taken = Clock::now() - start;
      co_return reply && reply->is_success() ? taken.count() : -1.0;
    }(*client, request));
    if (seconds < 0) {
      state.SkipWithError("RunOperation failed");
      break;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  if (!samples.empty()) {
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
  }
  serving.abort();
  runtime.shutdown();
  lockdown_ipc::set_socket_directory({});
}
BENCHMARK(executor_round_trip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
