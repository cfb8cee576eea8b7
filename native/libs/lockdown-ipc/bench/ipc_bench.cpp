// Round trips through the whole IPC stack (cached client -> server -> handler -> reply), each
// beside a raw blocking socketpair exchange of the same bytes measured in the same run:
//   PingRoundTrip    "Ping:" answered "Success:", p50 and p99 in microseconds and their ratios;
//   MiBRoundTrip     a frame of about 1 MiB each way.
// Each runs on runtimes of 1, 2 and one worker per core. With one worker the client and the
// server share a thread; with more they may live on two, and each exchange then wakes the other
// thread, as the raw exchange does.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "runtime/runtime.h"

namespace {

using namespace vk::lockdown_ipc;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "bench";

std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         payload;
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> samples, double p) {
  const auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void read_exactly(int fd, std::string& buffer, std::size_t size) {
  buffer.resize(size);
  for (std::size_t done = 0; done < size;) {
    const auto n = ::read(fd, buffer.data() + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// The raw figure: one thread writes the request bytes and reads the reply bytes over a blocking
// socketpair, another answers; no framing logic, no runtime.
std::vector<double> raw_round_trips(int rounds, const std::string& request, const std::string& reply) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::thread answering([&] {
    std::string buffer;
    for (int i = 0; i < rounds; ++i) {
      read_exactly(fds[1], buffer, request.size());
      write_all(fds[1], reply);
    }
  });
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  std::string buffer;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    write_all(fds[0], request);
    read_exactly(fds[0], buffer, reply.size());
    samples.push_back(microseconds(Clock::now() - start));
  }
  answering.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return samples;
}

// The stack: a server whose handler answers every request with one fixed reply, in a private
// socket directory, on its own runtime.
class Stack {
 public:
  Stack(std::size_t worker_threads, IpcReply reply) : runtime_(worker_threads) {
    char pattern[] = "/tmp/vk-ipc-bench-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    set_socket_directory(directory_);
    AsyncClientManager::reset();
    server_.register_handler(std::make_shared<FixedHandler>(std::move(reply)));
    task_.emplace(runtime_.spawn(server_.start()));
    const std::string path = socket_path(kEndpoint);
    for (struct stat info{}; ::lstat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600;) std::this_thread::yield();
  }
  ~Stack() {
    runtime_.shutdown();
    AsyncClientManager::reset();
    std::filesystem::remove_all(directory_);
  }

  std::vector<double> round_trips(int rounds, const IpcRequest& request) {
    return runtime_.block_on([](int rounds, IpcRequest request) -> asio::awaitable<std::vector<double>> {
      std::vector<double> samples;
      samples.reserve(static_cast<std::size_t>(rounds));
      for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto reply = co_await AsyncClientManager::send_request(std::string(kEndpoint), request);
        if (!reply || !reply->is_success()) std::abort();
        samples.push_back(microseconds(Clock::now() - start));
      }
      co_return samples;
    }(rounds, request));
  }

 private:
  class FixedHandler : public RequestHandler {
   public:
    explicit FixedHandler(IpcReply reply) : reply_(std::move(reply)) {}
    asio::awaitable<std::expected<IpcReply, IpcError>> handle_request(IpcRequest) override { co_return reply_; }

   private:
    IpcReply reply_;
  };

  std::filesystem::path directory_;
  vk::runtime::Runtime runtime_;
  IpcServer server_{std::string(kEndpoint)};
  std::optional<vk::runtime::JoinHandle<std::expected<void, IpcError>>> task_;
};

void report(benchmark::State& state, const std::vector<double>& raw, const std::vector<double>& stack) {
  const double raw_p50 = percentile(raw, 0.5), raw_p99 = percentile(raw, 0.99);
  const double stack_p50 = percentile(stack, 0.5), stack_p99 = percentile(stack, 0.99);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = raw_p99;
  state.counters["stack_p50_us"] = stack_p50;
  state.counters["stack_p99_us"] = stack_p99;
  state.counters["ratio_p50"] = stack_p50 / raw_p50;
  state.counters["ratio_p99"] = stack_p99 / raw_p99;
}

void run_pair(benchmark::State& state, int rounds, const IpcRequest& request, const IpcReply& reply) {
  Stack stack(static_cast<std::size_t>(state.range(0)), reply);
  const std::string request_frame = frame(request.serialize().value());
  const std::string reply_frame = frame(reply.serialize());
  stack.round_trips(rounds / 10 + 1, request);  // connects the cached client and warms up
  std::vector<double> raw, through_stack;
  for (auto _ : state) {
    raw = raw_round_trips(rounds, request_frame, reply_frame);
    through_stack = stack.round_trips(rounds, request);
  }
  report(state, raw, through_stack);
}

void PingRoundTrip(benchmark::State& state) { run_pair(state, 20000, IpcRequest::Ping{}, IpcReply::success()); }

void MiBRoundTrip(benchmark::State& state) {
  const std::size_t size = MAX_PAYLOAD_LENGTH - 16;
  run_pair(state, 200, IpcRequest::Abort{std::string(size, 'r')}, IpcReply::success(std::string(size, 's')));
}

}  // namespace

// The argument is the runtime's worker count; 0 means one per processor core.
BENCHMARK(PingRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MiBRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
