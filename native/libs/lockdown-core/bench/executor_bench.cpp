// One executor round trip over a real Unix socket: a client sends RunOperation and waits for the
// reply, while the executor looks the handler up, creates the (absent) roll-back operation,
// starts the run task of a no-op handler and records the operation. Its reference is the same
// request over the same kind of socket to a plain IPC server whose handler answers at once: the
// ratio is what the executor adds to a round trip. The two take turns in blocks of exchanges;
// printed are the medians of the blocks' medians with their ratio, and the 99th percentiles of
// the single exchanges.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bench_ratios/interleaved.h"
#include "lockdown-core/executor_config.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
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

class SuccessHandler : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> handle_request(
      lockdown_ipc::IpcRequest) override {
    co_return lockdown_ipc::IpcReply::success();
  }
};

double percentile(std::vector<double> samples, double fraction) {
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

std::optional<lockdown_ipc::IpcClient> connect(runtime::Runtime& runtime, const std::string& endpoint) {
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    auto connected = runtime.block_on(lockdown_ipc::IpcClient::connect(endpoint));
    if (connected) return std::move(*connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// A block of single exchanges; gives their median and keeps every exchange's seconds in `all`.
std::optional<double> exchanges(runtime::Runtime& runtime, lockdown_ipc::IpcClient& client,
                                const lockdown_ipc::IpcRequest& request, std::vector<double>& all) {
  constexpr int kBlock = 200;
  std::vector<double> block;
  for (int i = 0; i < kBlock; ++i) {
    const auto seconds = runtime.block_on(
        [](lockdown_ipc::IpcClient& client, const lockdown_ipc::IpcRequest& request) -> asio::awaitable<double> {
          const auto start = Clock::now();
          const auto reply = co_await client.send_request(request);
          const std::chrono::duration<double> taken = Clock::now() - start;
          co_return reply && reply->is_success() ? taken.count() : -1.0;
        }(client, request));
    if (seconds < 0) return std::nullopt;
    block.push_back(seconds);
  }
  all.insert(all.end(), block.begin(), block.end());
  return vk::bench::median(block);
}

}  // namespace

int main() {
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
  lockdown_ipc::IpcServer plain("bench_plain");
  plain.register_handler(std::make_shared<SuccessHandler>());
  auto plain_serving = runtime.spawn(plain.start());

  ApplicableOperation operation;
  operation.set_id(1004);
  operation.set_definition_id(1004);
  operation.set_definition_name("FinderKiller");
  operation.set_name("FinderKiller");
  const lockdown_ipc::IpcRequest request = lockdown_ipc::IpcRequest::RunOperation{operation};

  auto executor_client = connect(runtime, "lockdown_lite_ipc");
  auto plain_client = connect(runtime, "bench_plain");
  bool ok = executor_client && plain_client;
  if (ok) {
    std::vector<double> ours, theirs;
    ok = vk::bench::compare_samples(
             "RunOperation round trip, executor / plain IPC server (medians of blocks of 200)",
             [&] { return exchanges(runtime, *executor_client, request, ours); },
             [&] { return exchanges(runtime, *plain_client, request, theirs); }, 21)
             .has_value();
    if (ok) {
      std::printf("  p99 of single exchanges: executor %s, plain IPC server %s\n",
                  vk::bench::readable(percentile(ours, 0.99)).c_str(),
                  vk::bench::readable(percentile(theirs, 0.99)).c_str());
    }
  }
  if (!ok) std::fprintf(stderr, "a RunOperation round trip failed\n");
  serving.abort();
  plain_serving.abort();
  runtime.shutdown();
  lockdown_ipc::set_socket_directory({});
  return ok ? 0 : 1;
}
