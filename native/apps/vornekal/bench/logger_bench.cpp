// The log pipeline on the caller's thread: one event with seventeen fields turned into an
// event-log line and queued, and the cost of queuing a line while the writer's disk is stalled
// beside the same while it keeps up (the caller must never wait for the disk), the two in
// alternating rounds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_ratios/interleaved.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "service/logger/metadata.h"
#include "tracing/writer.h"

namespace {

using namespace vk;
using app::service::logger::JsonEventFormatter;

// A destination that holds the writer's thread while `stalled` is set.
struct Disk {
  std::mutex mutex;
  std::condition_variable resumed;
  bool stalled = false;
  tracing::Destination destination() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mutex);
      resumed.wait(lock, [&] { return !stalled; });
      benchmark::DoNotOptimize(lines.data());
      return std::expected<void, tracing::Unwritten>();
    };
  }
  void set_stalled(bool on) {
    std::lock_guard lock(mutex);
    stalled = on;
    resumed.notify_all();
  }
};

void BM_EventWithSeventeenFieldsToLine(benchmark::State& state) {
  for (auto [key, value] : {std::pair{"exam_id", "1234"},
                            {"student_id", "5678"},
                            {"os_type", "macos"},
                            {"qz_version", "1.2.3"},
                            {"pixel_ratio", "2"}})
    (void)app::service::logger::insert_metadata(key, value);
  Disk disk;
  auto [writer, guard] = tracing::NonBlockingWriter::create(disk.destination(), 128'000);
  const JsonEventFormatter formatter;
  const std::vector<tracing::Field> fields{tracing::field("message", "answer saved"),
                                           tracing::debug_field("client_event", "TextualAnswerChange"),
                                           tracing::field("exam_id", 1234),
                                           tracing::field("question", 17),
                                           tracing::field("block", 3),
                                           tracing::field("words", 250),
                                           tracing::field("attempt", 1),
                                           tracing::field("elapsed", 0.25),
                                           tracing::field("online", true),
                                           tracing::field("region", "eu"),
                                           tracing::field("endpoint", "assignment"),
                                           tracing::field("version", 7),
                                           tracing::field("size", 4096),
                                           tracing::field("retries", 0),
                                           tracing::field("cached", false),
                                           tracing::field("source", "editor"),
                                           tracing::field("status", "ok")};
  const tracing::Event event{
      tracing::Level::info,       "app_lib::command::exam",        "", fields, {}, std::source_location::current(),
      std::this_thread::get_id(), std::chrono::system_clock::now()};
  for (auto _ : state) formatter.format(event, [&](std::string line) { writer.write(std::move(line)); });
  state.counters["dropped"] = static_cast<double>(writer.dropped_lines());
  guard.release();
  app::service::logger::clear_metadata();
}
BENCHMARK(BM_EventWithSeventeenFieldsToLine);

// Lines queued in a round of the enqueue comparison: enough to time, few enough that a stalled
// queue holds them all (about 30 MB).
constexpr int kLinesPerRound = 200'000;

// Whether the writer has written out every line queued so far, within a generous limit.
bool drained(const tracing::NonBlockingWriter& writer) {
  auto written = std::make_shared<std::promise<void>>();
  if (!writer.run_in_order([written] { written->set_value(); })) return false;
  return written->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A round of one side: the time per line of queuing kLinesPerRound lines while the writer's disk
// is stalled or keeps up; then, untimed, the disk is freed and the queue written out, so that
// every round of either side starts from an empty queue.
vk::bench::Sample enqueue_round(Disk& disk, const tracing::NonBlockingWriter& writer, bool stalled) {
  return [&disk, writer, stalled]() -> std::optional<double> {
    const std::string line(120, 'x');
    disk.set_stalled(stalled);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLinesPerRound; ++i) benchmark::DoNotOptimize(writer.write(line));
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    disk.set_stalled(false);
    if (!drained(writer) || writer.dropped_lines() != 0) return std::nullopt;
    return taken.count() / kLinesPerRound;
  };
}

// Queuing a line must cost the caller the same whether the writer's disk is stalled or not: the
// two sides, each with a writer of its own, alternate round by round.
bool compare_enqueue() {
  Disk stalled_disk, free_disk;
  auto [stalled_writer, stalled_guard] = tracing::NonBlockingWriter::create(stalled_disk.destination(),
                                                                            2 * kLinesPerRound);
  auto [free_writer, free_guard] = tracing::NonBlockingWriter::create(free_disk.destination(), 2 * kLinesPerRound);
  return vk::bench::compare_samples("enqueue a line while the disk is stalled / while it keeps up",
                                    enqueue_round(stalled_disk, stalled_writer, true),
                                    enqueue_round(free_disk, free_writer, false))
      .has_value();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return compare_enqueue() ? 0 : 1;
}
