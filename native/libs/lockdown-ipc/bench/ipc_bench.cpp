// Round trips through the whole IPC stack (cached client -> server -> handler -> reply), each
// beside a raw socketpair exchange of the same bytes measured in the same run:
//   PingRoundTrip    "Ping:" answered "Success:";
//   MiBRoundTrip     a frame of about 1 MiB each way.
// Each runs with a server runtime of 1, 2 and one worker per core. The client runs on a runtime of
// its own, as a client in another thread or process does, so that every round trip crosses two
// threads, as the raw exchange does: two threads answering each other.
//   IdleConnectionsMemory  the process's resident memory while 1,000 connections each announce a
//                          1 MiB frame and send nothing, above the same server idle.
// The two sides alternate in blocks of round trips. The ratios (p50, stack / raw) are printed on
// lines of their own at the end, with a table of both round trips per worker count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "runtime/runtime.h"
#include "test-files/process_resources.h"

namespace {

using namespace vk::lockdown_ipc;
using vk::test_files::resident_bytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "bench";

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

std::string frame(const std::string& payload) { return header(static_cast<std::uint32_t>(payload.size())) + payload; }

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

// Its sockets hold as many bytes as the stack's (fit_whole_frames), so that a long frame crosses
// in as many pieces on both sides.
struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int size = static_cast<int>(4 + MAX_PAYLOAD_LENGTH) + 4096;
    for (const int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

// Two threads: one writes the request bytes and reads the reply bytes over a blocking socket
// pair, another answers; no framing logic, no runtime.
std::vector<double> raw_across_threads(int rounds, const std::string& request, const std::string& reply) {
  SocketPair pair;
  std::thread answering([&] {
    std::string buffer;
    for (int i = 0; i < rounds; ++i) {
      read_exactly(pair.fds[1], buffer, request.size());
      write_all(pair.fds[1], reply);
    }
  });
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  std::string buffer;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    write_all(pair.fds[0], request);
    read_exactly(pair.fds[0], buffer, reply.size());
    samples.push_back(microseconds(Clock::now() - start));
  }
  answering.join();
  return samples;
}

// A server in a private socket directory, on its own runtime, whose handler answers every request
// with one fixed reply and notes the thread it ran on. Like the raw exchange, whose bytes are made
// before its clock starts, each round trip's request and reply are copied from their models before
// the clock starts: what is timed is the stack's own work.
class Stack {
 public:
  Stack(std::size_t worker_threads, IpcReply reply, IpcServerConfig config = IpcServerConfig(std::string(kEndpoint)))
      : runtime_(worker_threads), server_(std::move(config)) {
    char pattern[] = "/tmp/vk-ipc-bench-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    set_socket_directory(directory_);
    AsyncClientManager::reset();
    handler_ = std::make_shared<FixedHandler>(std::move(reply));
    server_.register_handler(handler_);
    task_.emplace(runtime_.spawn(server_.start()));
    const std::string path = socket_path(kEndpoint);
    for (struct stat info{}; ::lstat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600;)
      std::this_thread::yield();
  }
  ~Stack() {
    // The cached clients go once no task can cache one any more, before the loops they use go.
    runtime_.shutdown();
    client_runtime_.shutdown();
    AsyncClientManager::reset();
    std::filesystem::remove_all(directory_);
  }

  // The round trips' times in microseconds.
  std::vector<double> round_trips(int rounds, const IpcRequest& request) {
    return client_runtime_.block_on(
        [](int rounds, IpcRequest request, FixedHandler& handler) -> asio::awaitable<std::vector<double>> {
          std::vector<double> samples;
          samples.reserve(static_cast<std::size_t>(rounds));
          for (int i = 0; i < rounds; ++i) {
            IpcRequest copy = request;
            handler.prepare();
            const auto start = Clock::now();
            auto reply = co_await AsyncClientManager::send_request(std::string(kEndpoint), std::move(copy));
            if (!reply || !reply->is_success()) std::abort();
            samples.push_back(microseconds(Clock::now() - start));
          }
          co_return samples;
        }(rounds, request, *handler_));
  }

 private:
  class FixedHandler : public RequestHandler {
   public:
    explicit FixedHandler(IpcReply reply) : model_(std::move(reply)) {}
    // Called between round trips, while no request is on its way.
    void prepare() { next_ = model_; }
    asio::awaitable<std::expected<IpcReply, IpcError>> handle_request(IpcRequest) override {
      co_return next_ ? std::exchange(next_, std::nullopt).value() : model_;
    }

   private:
    IpcReply model_;
    std::optional<IpcReply> next_;
  };

  std::filesystem::path directory_;
  vk::runtime::Runtime runtime_;
  vk::runtime::Runtime client_runtime_{1};
  IpcServer server_;
  std::shared_ptr<FixedHandler> handler_;
  std::optional<vk::runtime::JoinHandle<std::expected<void, IpcError>>> task_;
};

struct Ratio {
  double value;
  std::string detail;
};
// Round trip name -> worker count -> ratio, for the closing lines.
std::map<std::string, std::map<std::int64_t, Ratio>> ratios;
std::vector<std::string> memory_lines;

void run_pair(benchmark::State& state, const std::string& name, int rounds, const IpcRequest& request,
              const IpcReply& reply) {
  Stack stack(static_cast<std::size_t>(state.range(0)), reply);
  const std::string request_frame = frame(request.serialize().value());
  const std::string reply_frame = frame(reply.serialize());
  stack.round_trips(rounds / 10 + 1, request);  // connects the cached client and warms up
  std::vector<double> raw;
  std::vector<double> through_stack;
  // The two sides take turns in blocks, so that both meet the same load.
  constexpr int kBlocks = 10;
  const auto append = [](std::vector<double>& all, const std::vector<double>& block) {
    all.insert(all.end(), block.begin(), block.end());
  };
  for (auto _ : state) {
    through_stack.clear();
    raw.clear();
    for (int block = 0; block < kBlocks; ++block) {
      append(through_stack, stack.round_trips(rounds / kBlocks, request));
      append(raw, raw_across_threads(rounds / kBlocks, request_frame, reply_frame));
    }
  }
  const double raw_p50 = percentile(raw, 0.5), raw_p99 = percentile(raw, 0.99);
  const double stack_p50 = percentile(through_stack, 0.5), stack_p99 = percentile(through_stack, 0.99);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = raw_p99;
  state.counters["stack_p50_us"] = stack_p50;
  state.counters["stack_p99_us"] = stack_p99;
  state.counters["ratio_p50"] = stack_p50 / raw_p50;
  state.counters["ratio_p99"] = stack_p99 / raw_p99;

  char detail[160];
  std::snprintf(detail, sizeof detail, "stack %.1f us / raw %.1f us; p99 %.2f", stack_p50, raw_p50,
                stack_p99 / raw_p99);
  ratios[name][state.range(0)] = Ratio{stack_p50 / raw_p50, detail};
}

void PingRoundTrip(benchmark::State& state) { run_pair(state, "Ping", 20000, IpcRequest::Ping{}, IpcReply::success()); }

void MiBRoundTrip(benchmark::State& state) {
  const std::size_t size = MAX_PAYLOAD_LENGTH - 16;
  run_pair(state, "1 MiB frame", 200, IpcRequest::Abort{std::string(size, 'r')},
           IpcReply::success(std::string(size, 's')));
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

// Waits until the server has taken everything written to `fd`.
void await_read_by_server(int fd) {
  for (int queued = 1; ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;) std::this_thread::yield();
}

void IdleConnectionsMemory(benchmark::State& state) {
  constexpr int kConnections = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlimit before = files;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * kConnections));
  ::setrlimit(RLIMIT_NOFILE, &files);

  Stack stack(0, IpcReply::success());
  stack.round_trips(100, IpcRequest::Ping{});
  const std::string announce = header(MAX_PAYLOAD_LENGTH);
  double above_idle = 0;
  for (auto _ : state) {
    const std::size_t idle = resident_bytes();
    std::vector<int> peers;
    for (int i = 0; i < kConnections; ++i) {
      peers.push_back(connect_to(socket_path(kEndpoint)));
      write_all(peers.back(), announce);
    }
    for (int fd : peers) await_read_by_server(fd);
    above_idle = static_cast<double>(resident_bytes()) - static_cast<double>(idle);
    stack.round_trips(1, IpcRequest::Ping{});  // still answered
    for (int fd : peers) ::close(fd);
  }
  state.counters["above_idle_MiB"] = above_idle / (1024.0 * 1024.0);
  char line[160];
  std::snprintf(line, sizeof line,
                "memory: %d connections announcing 1 MiB each: %.1f MiB above idle (target < 64 MiB)", kConnections,
                above_idle / (1024.0 * 1024.0));
  memory_lines.push_back(line);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

void print_ratios() {
  std::printf("\n");
  if (ratios.empty()) return;
  for (const auto& [name, by_workers] : ratios) {
    for (const auto& [workers, ratio] : by_workers) {
      std::printf("ratio: IPC %s round trip, workers=%lld: %.2f (%s)\n", name.c_str(), static_cast<long long>(workers),
                  ratio.value, ratio.detail.c_str());
    }
  }
  std::printf("\nIPC round trip, stack / raw at p50 (workers 0 = one per core)\n%-14s", "");
  const auto& columns = ratios.begin()->second;
  for (const auto& [workers, ratio] : columns) std::printf("  workers=%-4lld", static_cast<long long>(workers));
  std::printf("\n");
  for (const auto& [name, by_workers] : ratios) {
    std::printf("%-14s", name.c_str());
    for (const auto& [workers, ratio] : by_workers) std::printf("  %-12.2f", ratio.value);
    std::printf("\n");
  }
}

}  // namespace

// The argument is the runtime's worker count; 0 means one per processor core.
BENCHMARK(PingRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MiBRoundTrip)->ArgName("workers")->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IdleConnectionsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  for (const auto& line : memory_lines) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
