// The cost of one event with five fields: below the filter, through an enabled layer that does
// nothing, and formatted into a line by a simple layer. The last is then timed in alternating
// rounds beside its reference, the same line formatted straight into the same kind of buffer
// with fmt, and the medians and their ratio are printed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <iterator>

#include "bench_ratios/interleaved.h"
#include "tracing/testing.h"
#include "tracing/tracing.h"

namespace {

using namespace vk::tracing;

class NoOpLayer : public Layer {
 public:
  void on_event(const Event& event) override { benchmark::DoNotOptimize(&event); }
};

// "LEVEL target: message a=1 b=..." into a reused per-thread buffer.
class LineLayer : public Layer {
 public:
  void on_event(const Event& event) override {
    line.clear();
    line += level_name(event.level);
    line += ' ';
    line += event.target;
    line += ": ";
    line += event.message;
    for (const auto& f : event.fields) {
      line += ' ';
      line += f.name.text();
      line += '=';
      append_rendered(line, f.value);
    }
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
  static inline thread_local std::string line;
};

// The reference: the line LineLayer makes of log_five_fields' event, formatted directly.
void format_line_directly(int attempt) {
  thread_local std::string line;
  line.clear();
  fmt::format_to(
      std::back_inserter(line),
      "DEBUG lockdown_ipc::client: request sent attempt={} endpoint={} elapsed={} reconnected={} request={}\n", attempt,
      "lockdown_lite_ipc", 0.25, false, "Ping");
  benchmark::DoNotOptimize(line.data());
  LineLayer::line.swap(line);  // for the check that both sides make the same line
}

void install(std::shared_ptr<Layer> layer, LevelFilter filter) {
  testing::reset_global();
  (void)install_global(Subscriber().with(std::move(layer), filter));
}

void log_five_fields(int attempt) {
  VK_DEBUG("lockdown_ipc::client", "request sent", field("attempt", attempt), field("endpoint", "lockdown_lite_ipc"),
           field("elapsed", 0.25), field("reconnected", false), debug_field("request", "Ping"));
}

void log_five_fields(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) log_five_fields(++n);
}

void BM_EventBelowFilter(benchmark::State& state) {
  install(std::make_shared<NoOpLayer>(), LevelFilter::info);
  log_five_fields(state);
}

void BM_EventThroughNoOpLayer(benchmark::State& state) {
  install(std::make_shared<NoOpLayer>(), LevelFilter::trace);
  log_five_fields(state);
}

void BM_EventFormattedIntoLine(benchmark::State& state) {
  install(std::make_shared<LineLayer>(), LevelFilter::trace);
  log_five_fields(state);
}

BENCHMARK(BM_EventBelowFilter);
BENCHMARK(BM_EventThroughNoOpLayer);
BENCHMARK(BM_EventFormattedIntoLine);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  install(std::make_shared<LineLayer>(), LevelFilter::trace);
  log_five_fields(7);
  const std::string through_tracing = LineLayer::line;
  format_line_directly(7);
  if (LineLayer::line != through_tracing) {
    std::fprintf(stderr, "the lines differ:\n%s%s", through_tracing.c_str(), LineLayer::line.c_str());
    return 1;
  }
  int n = 0;
  const auto result = vk::bench::compare(
      "event formatted into a line / the same line formatted directly", [&] { log_five_fields(++n); },
      [&] { format_line_directly(++n); });
  return result ? 0 : 1;
}
