// The real application's memory under a steady load (tests/memory_load.h) under a virtual X
// server: after a warm-up, the descriptors stay where they were and resident memory does not grow
// round after round without bound. A scaled-down run of the load that bench_app_memory_gui runs
// for half an hour.

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_fixture.h"
#include "memory_load.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// The measured part of the load after the warm-up; VK_MEMORY_LOAD_SECONDS changes it.
std::chrono::seconds load_duration() {
  const char* text = std::getenv("VK_MEMORY_LOAD_SECONDS");
  return std::chrono::seconds(text ? std::atoi(text) : 40);
}

constexpr std::uint64_t kWarmUpRounds = 10;
constexpr std::uint64_t kSampleEvery = 3;
// Enough rounds after the warm-up for a trend of four samples, however slow the machine.
constexpr std::uint64_t kLeastRounds = 3 * kSampleEvery;
// Descriptors come and go with a child web view's loading; a closed child that kept one grows
// them by one a round.
constexpr std::size_t kDescriptorSlack = 6;
// Clearly unbounded growth. Within a minute, malloc's arenas still settle by some hundred KiB a
// round (measured 75 to 460 KiB; they level off over minutes, which bench_app_memory_gui shows).
constexpr double kMaxGrowthKibPerRound = 1024;

// The slope of resident memory over rounds, by least squares.
double kib_per_round(const std::vector<testing::Sample>& samples) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    const double x = static_cast<double>(s.rounds), y = static_cast<double>(s.resident_kib);
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  return denominator == 0 ? 0 : (n * sxy - sx * sy) / denominator;
}

TEST(MemoryUnderLoad, LevelsOffAfterWarmUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's quarantine and shadow memory are most of the resident set, and its rounds take
  // half a minute each.
  GTEST_SKIP() << "resident memory is the sanitizer's here";
#endif
  runtime::compact_allocator();  // as the executable does first
  const auto home = testing::enter_private_home("vk-memory-" + std::to_string(::getpid()));
  auto server = http_test_server::HttpTestServer::start();
  ASSERT_TRUE(server) << server.error();

  runtime::Runtime runtime(2);
  const auto entered = runtime.enter();
  auto app = build({.make_backend = shell::make_gtk_backend, .lockdown_lite = {.recovery_log_work_factor = 1}});
  std::vector<testing::Sample> samples;
  std::string failure;
  std::thread driver_thread([&] {
    {
      testing::PageDriver driver(app, 60s);
      testing::MemoryLoad load(driver, **server);
      if (auto ready = driver.bridge_loaded(); !ready) {
        failure = ready.message();
      } else {
        failure = load.run(
            kWarmUpRounds, load_duration(), kSampleEvery,
            [&](const testing::Sample& sample) {
              samples.push_back(sample);
              fmt::print(
                  "after {:3} rounds ({:5.1f} s): {} KiB resident, {} KiB in use from malloc, {} KiB free in its "
                  "arenas, {} descriptors\n",
                  sample.rounds, sample.seconds, sample.resident_kib, sample.malloc_kib, sample.malloc_free,
                  sample.descriptors);
            },
            kLeastRounds);
      }
    }
    app->exit(0);
  });
  const auto status = app->run();
  driver_thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(failure, "");
  ASSERT_GE(samples.size(), 3u) << "too few rounds to tell a trend";

  const auto& first = samples.front();
  const auto& last = samples.back();
  EXPECT_LE(last.descriptors, first.descriptors + kDescriptorSlack)
      << "descriptors grow with the load: " << first.descriptors << " after the warm-up, " << last.descriptors
      << " after " << last.rounds << " rounds";
  const double slope = kib_per_round(samples);
  EXPECT_LT(slope, kMaxGrowthKibPerRound) << fmt::format(
      "resident memory grows {:.0f} KiB per round: from {} KiB after the warm-up to {} KiB after {} rounds", slope,
      first.resident_kib, last.resident_kib, last.rounds);
}

}  // namespace
}  // namespace vk::app
