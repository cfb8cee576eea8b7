// Resident memory of the real application under a steady load (tests/memory_load.h: page
// commands, a child web view opened and closed, pings to the lockdown executor) under a virtual
// X server. After a warm-up the load runs for VK_MEMORY_BENCH_SECONDS (half an hour unless set);
// the bench prints resident memory and descriptors every minute, and at the end the growth
// ratio of resident memory over the measured half hour against the goal of 1.10.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "memory_load.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace {

using namespace std::chrono_literals;
using vk::app::testing::Sample;

constexpr std::uint64_t kWarmUpRounds = 60;
constexpr double kGoal = 1.10;

std::chrono::seconds measured_duration() {
  const char* text = std::getenv("VK_MEMORY_BENCH_SECONDS");
  return std::chrono::seconds(text ? std::atoi(text) : 1800);
}

void BM_ResidentMemoryUnderLoad(benchmark::State& state) {
  vk::runtime::compact_allocator();  // as the executable does first
  const auto home = vk::app::testing::enter_private_home("vk-memory-bench-" + std::to_string(::getpid()));
  auto server = vk::http_test_server::HttpTestServer::start();
  if (!server) return state.SkipWithError(server.error().c_str());
  std::optional<Sample> start;
  Sample end;
  std::uint64_t trimmed_kib = 0;
  std::string failure;
  for (auto _ : state) {
    vk::runtime::Runtime runtime(2);
    const auto entered = runtime.enter();
    auto app = vk::app::build({.make_backend = vk::shell::make_gtk_backend});
    auto last_print = std::chrono::steady_clock::now();
    std::thread driver_thread([&] {
      vk::app::testing::PageDriver driver(app, 60s);
      {
        vk::app::testing::MemoryLoad load(driver, **server);
        if (auto ready = driver.bridge_loaded(); !ready) {
          failure = ready.message();
        } else {
          failure = load.run(kWarmUpRounds, measured_duration(), 1, [&](const Sample& sample) {
            if (!start) start = sample;
            end = sample;
            if (sample.rounds > 0 && std::chrono::steady_clock::now() - last_print < 60s) return;
            last_print = std::chrono::steady_clock::now();
            fmt::print(
                "{:6.0f} s, {:5} rounds: {:7.1f} MiB resident, {:6.1f} MiB in use from malloc, {:6.1f} MiB free in "
                "its arenas, {} descriptors\n",
                sample.seconds, sample.rounds, sample.resident_kib / 1024.0, sample.malloc_kib / 1024.0,
                sample.malloc_free / 1024.0, sample.descriptors);
            std::fflush(stdout);
          });
        }
      }
      // How much of the resident memory is malloc's free arena memory rather than live data.
      ::malloc_trim(0);
      trimmed_kib = vk::app::testing::resident_kib();
      app->exit(0);
    });
    const auto status = app->run();
    driver_thread.join();
    if (!status) failure = status.error().message();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  if (!failure.empty() || !start || end.rounds == 0)
    return state.SkipWithError(failure.empty() ? "no rounds" : failure.c_str());
  const double ratio = static_cast<double>(end.resident_kib) / static_cast<double>(start->resident_kib);
  state.counters["rounds"] = static_cast<double>(end.rounds);
  state.counters["start_MiB"] = start->resident_kib / 1024.0;
  state.counters["end_MiB"] = end.resident_kib / 1024.0;
  state.counters["growth"] = ratio;
  fmt::print(
      "resident memory after the warm-up of {} rounds: {:.1f} MiB; after {} more rounds in {:.0f} s: {:.1f} MiB "
      "({:.1f} MiB once malloc_trim gave back its free arena memory); in use from malloc {:.1f} -> {:.1f} MiB; "
      "descriptors {} -> {}; growth ratio {:.3f} (goal <= {:.2f}: {})\n",
      kWarmUpRounds, start->resident_kib / 1024.0, end.rounds, end.seconds, end.resident_kib / 1024.0,
      trimmed_kib / 1024.0, start->malloc_kib / 1024.0, end.malloc_kib / 1024.0, start->descriptors, end.descriptors,
      ratio, kGoal, ratio <= kGoal ? "met" : "missed");
}

BENCHMARK(BM_ResidentMemoryUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("APP_ENV", "prod", 1);
  // Root under a bare X server, as the GUI tests run.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
