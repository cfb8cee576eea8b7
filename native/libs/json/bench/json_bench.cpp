// Writing and reading one long JSON string (1 MiB of text), beside a plain copy of the same
// bytes. The texts: all ASCII; prose with some two- and three-byte characters; and text where
// about every fifth byte needs an escape. Throughput is in bytes of the unescaped text per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

// Repeats `unit` up to kSize bytes, whole units only.
std::string repeated(std::string_view unit) {
  std::string text;
  text.reserve(kSize);
  while (text.size() + unit.size() <= kSize) text += unit;
  return text;
}

std::string text_of(std::int64_t kind) {
  switch (kind) {
    case 0: return repeated("The quick brown fox jumps over the lazy dog. ");
    case 1: return repeated("Provet b\xC3\xB6rjar kl. 9 \xE2\x80\x93 l\xC3\xA4s fr\xC3\xA5gorna noga. ");
    default: return repeated("line one\n\"quoted\"\ttab\\ ");
  }
}

void set_label(benchmark::State& state) {
  static constexpr const char* kNames[] = {"ascii", "utf8", "escapes"};
  state.SetLabel(kNames[state.range(0)]);
}

void copy(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  set_label(state);
}

void write_string(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  for (auto _ : state) {
    std::string out;
    vk::json::append_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  set_label(state);
}

void read_string(benchmark::State& state) {
  const std::string text = text_of(state.range(0));
  std::string json;
  vk::json::append_string(json, text);
  for (auto _ : state) {
    vk::json::Reader reader(json);
    auto value = reader.read_string();
    if (!value || value->size() != text.size()) state.SkipWithError("read back wrongly");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  set_label(state);
}

}  // namespace

// The argument picks the text: 0 ASCII, 1 UTF-8 prose, 2 dense escapes.
BENCHMARK(copy)->DenseRange(0, 2);
BENCHMARK(write_string)->DenseRange(0, 2);
BENCHMARK(read_string)->DenseRange(0, 2);
BENCHMARK_MAIN();
