// The embedded asset table: one lookup (a hit and a miss), and a whole-file decode of the largest
// embedded file.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "context/app_context.h"

namespace {

using vk::context::AssetEntry;
using vk::context::embedded_assets;

void BM_AssetLookupHit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(embedded_assets().find("/index.html"));
}
BENCHMARK(BM_AssetLookupHit);

void BM_AssetLookupMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(embedded_assets().find("/exam/42"));
}
BENCHMARK(BM_AssetLookupMiss);

void BM_DecodeLargestFile(benchmark::State& state) {
  const auto entries = embedded_assets().entries();
  const AssetEntry largest = *std::ranges::max_element(entries, {}, [](const AssetEntry& e) { return e.body.size(); });
  std::size_t size = 0;
  for (auto _ : state) {
    const auto file = embedded_assets().get(largest.path);
    size = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetLabel(std::string(largest.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecodeLargestFile);

}  // namespace

BENCHMARK_MAIN();
