// The cost of one event with five fields: below the filter, through an enabled layer that does
// nothing, and formatted into a line by a simple layer.

#include <benchmark/benchmark.h>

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
    thread_local std::string line;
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
};

void install(std::shared_ptr<Layer> layer, LevelFilter filter) {
  testing::reset_global();
  (void)install_global(Subscriber().with(std::move(layer), filter));
}

void log_five_fields(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    VK_DEBUG("lockdown_ipc::client", "request sent", field("attempt", ++n),
             field("endpoint", "lockdown_lite_ipc"), field("elapsed", 0.25), field("reconnected", false),
             debug_field("request", "Ping"));
  }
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

BENCHMARK_MAIN();
