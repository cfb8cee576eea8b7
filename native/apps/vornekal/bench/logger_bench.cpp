// The log pipeline on the caller's thread: one event with seventeen fields turned into an
// event-log line and queued, and the cost of queuing a line while the writer's disk is stalled
// beside the same while it keeps up (the caller must never wait for the disk).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_ratios/ratio_reporter.h"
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

// Queues lines into a writer whose thread is held on a stalled disk (argument 1) or free (0). The
// queue is large enough that neither drops; the time per line must not depend on the disk.
void BM_EnqueueLine(benchmark::State& state) {
  const bool stalled = state.range(0) == 1;
  Disk disk;
  disk.set_stalled(stalled);
  auto [writer, guard] = tracing::NonBlockingWriter::create(disk.destination(), 2'000'000);
  const std::string line(120, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(line));
  state.SetLabel(stalled ? "disk stalled" : "disk keeping up");
  disk.set_stalled(false);
  guard.release(std::chrono::seconds(30));
}
// A fixed count keeps the held queue's memory bounded (about 150 MB).
BENCHMARK(BM_EnqueueLine)->Arg(0)->Arg(1)->Iterations(1'000'000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vk::bench::RatioReporter reporter(
      {{"BM_EnqueueLine/1", "BM_EnqueueLine/0", "enqueue while the disk is stalled / while it keeps up"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
