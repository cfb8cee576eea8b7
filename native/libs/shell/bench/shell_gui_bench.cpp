// Benchmarks of the real back end under a virtual X server:
// - invoke round trips (page → native → page) of a synchronous and an asynchronous command: the
//   median and 99th percentile of single round trips, timed by the native side;
// - time from process start to the first page's DOMContentLoaded, for a minimal shell
//   application and for WebKitGTK's MiniBrowser loading the same page, the two started in
//   alternating rounds so that both meet the same load, with their medians and ratio.
// Both processes signal DOMContentLoaded by requesting an image from a local listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "bench_ratios/interleaved.h"
#include "shell/app.h"
#include "shell/commands.h"

extern char** environ;

namespace {

using namespace vk::shell;
using Clock = std::chrono::steady_clock;

constexpr const char* minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int calls_per_batch = 200;

// ---- invoke round trips ----

// The page awaits each call before it makes the next, so the time between two calls' arrivals at
// the native side is one whole round trip: the reply's way to the page and the next call's way back.
struct RoundTrips {
  std::shared_ptr<App> app;
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;  // of the current batch's calls
  std::optional<bool> batch_ok;
  bool ready = false;

  void arrived() {
    std::lock_guard lock(mutex);
    arrivals.push_back(Clock::now());
  }
};

RoundTrips& round_trips() {
  static RoundTrips bench;
  return bench;
}

// Runs the GTK main context until `done` holds.
void iterate_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

bool start_round_trip_app() {
  auto& bench = round_trips();
  if (bench.app) return true;
  auto backend = make_gtk_backend();
  if (!backend) return false;
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", R"(<!doctype html><html><body><script>
    const B = globalThis.__VK_BRIDGE__;
    globalThis.batch = async (command, count) => {
      try {
        for (let i = 0; i < count; i++) await B.invoke(command, { n: i });
      } catch (e) { await B.invoke('batch_failed', { error: String(e) }); return; }
      await B.invoke('batch_done');
    };
    B.invoke('ready');
  </script></body></html>)");
  CommandTable table;
  table.sync("round_sync", {"n"}, [](Invocation&, int n) {
    round_trips().arrived();
    return n;
  });
  table.async("round_async", {"n"}, [](Invocation&, int n) -> asio::awaitable<int> {
    round_trips().arrived();
    co_return n;
  });
  table.sync("ready", [](Invocation&) { round_trips().ready = true; });
  table.sync("batch_done", [](Invocation&) { round_trips().batch_ok = true; });
  table.sync("batch_failed", {"error"}, [](Invocation&, std::string error) {
    fmt::print(stderr, "round trips failed: {}\n", error);
    round_trips().batch_ok = false;
  });
  auto app = Builder().assets(assets).invoke_handler(table).worker_threads(2).build(*backend);
  if (!app) return false;
  bench.app = *app;
  if (!bench.app->start()) return false;
  auto window = bench.app->create_window({.label = "main", .title = "bench", .inner_size = {400, 300}});
  if (!window || !(*window)->add_child({.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true}, {},
                                       {400, 300}))
    return false;
  iterate_until([&] { return bench.ready; });
  return true;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

// Each command's single round trips in its last run.
std::map<std::string, std::vector<double>> round_trip_seconds;

void round_trip(benchmark::State& state, const char* command) {
  if (!start_round_trip_app()) return state.SkipWithError("no display for the real back end");
  auto& bench = round_trips();
  auto page = bench.app->webview("main");
  std::vector<double> seconds;
  for (auto _ : state) {
    {
      std::lock_guard lock(bench.mutex);
      bench.arrivals.clear();
    }
    bench.batch_ok.reset();
    (void)page->evaluate_javascript(fmt::format("batch('{}', {})", command, calls_per_batch));
    iterate_until([&] { return bench.batch_ok.has_value(); });
    if (!*bench.batch_ok) return state.SkipWithError("the page's calls failed");
    std::lock_guard lock(bench.mutex);
    for (std::size_t i = 1; i < bench.arrivals.size(); ++i)
      seconds.push_back(std::chrono::duration<double>(bench.arrivals[i] - bench.arrivals[i - 1]).count());
    state.SetIterationTime(std::chrono::duration<double>(bench.arrivals.back() - bench.arrivals.front()).count());
  }
  state.SetItemsProcessed(state.iterations() * (calls_per_batch - 1));
  state.counters["p50_us"] = percentile(seconds, 0.5) * 1e6;
  state.counters["p99_us"] = percentile(seconds, 0.99) * 1e6;
  round_trip_seconds[command] = std::move(seconds);  // the last run is the one reported
}

void BM_InvokeRoundTripSync(benchmark::State& state) { round_trip(state, "round_sync"); }
void BM_InvokeRoundTripAsync(benchmark::State& state) { round_trip(state, "round_async"); }
BENCHMARK(BM_InvokeRoundTripSync)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_InvokeRoundTripAsync)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- start-up to DOMContentLoaded ----

// A local listener that the page's image request reaches once DOMContentLoaded fired.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Waits for the page's request; false when none comes within the guard limit.
  bool wait_for_request() const {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 60'000) != 1) return false;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
    return client >= 0;
  }
};

std::string startup_page(int port) {
  return fmt::format(R"(<!doctype html><html><head><title>start-up</title><script>
document.addEventListener('DOMContentLoaded', () => {{ new Image().src = 'http://127.0.0.1:{}/loaded'; }});
</script></head><body><h1>start-up page</h1></body></html>)",
                     port);
}

// Starts `argv`, waits for the page's signal, then ends the process; the time to the signal.
std::optional<double> time_to_dom_content_loaded(const Listener& listener, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
  bool signalled = listener.wait_for_request();
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (!signalled) return std::nullopt;
  return elapsed;
}

// The shell application (this program as its child) and MiniBrowser, each showing the same page.
bool compare_startup() {
  Listener listener;
  const auto page = std::filesystem::temp_directory_path() / fmt::format("shell-startup-{}.html", ::getpid());
  std::ofstream(page) << startup_page(listener.port);
  const auto started = [&listener](std::vector<std::string> argv) -> vk::bench::Sample {
    return [&listener, argv = std::move(argv)] { return time_to_dom_content_loaded(listener, argv); };
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto result = vk::bench::compare_samples("start-up to DOMContentLoaded, shell / MiniBrowser",
                                                 started({self, "--startup-child", page.string()}),
                                                 started({minibrowser, "file://" + page.string()}));
  std::filesystem::remove(page);
  return result.has_value();
}

// The child of the start-up benchmark: a minimal shell application showing the page.
int startup_child(const char* page_file) {
  std::ifstream in(page_file);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto backend = make_gtk_backend();
  if (!backend) return 1;
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", page);
  auto app = Builder()
                 .assets(assets)
                 .setup([](App& app) -> std::expected<void, std::string> {
                   auto window = app.create_window({.label = "main", .title = "start-up", .inner_size = {800, 600}});
                   if (!window) return std::unexpected(window.error().message());
                   if (!(*window)->add_child(
                           {.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true}, {},
                           {800, 600}))
                     return std::unexpected(std::string("web view"));
                   return {};
                 })
                 .build(*backend);
  if (!app) return 1;
  return (*app)->run().value_or(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The web process sandbox cannot run as root under a virtual X server; these apply to this
  // benchmark and its children only.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (argc == 3 && std::string_view(argv[1]) == "--startup-child") return startup_child(argv[2]);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [command, seconds] : round_trip_seconds)
    fmt::print(
        "invoke round trip page → native → page ({}), native timestamps: p50 {:.1f} µs, p99 {:.1f} µs of {} calls\n",
        command, percentile(seconds, 0.5) * 1e6, percentile(seconds, 0.99) * 1e6, seconds.size());
  return compare_startup() ? 0 : 1;
}
