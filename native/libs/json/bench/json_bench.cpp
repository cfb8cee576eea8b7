// Writing and reading one long JSON string (1 MiB of text), beside a plain copy of the same
// bytes. The texts: all ASCII; prose with some two- and three-byte characters; text where about
// every fifth byte needs an escape; and text in a script of three-byte characters alone (an answer
// written in Chinese). Throughput is in bytes of the unescaped text per second. Then writing and
// reading the multi-byte text are timed in alternating rounds beside an ASCII text of as many
// bytes, and the ratios printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bench_ratios/interleaved.h"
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

enum Kind : std::int64_t { kAscii, kProse, kEscapes, kMultibyte };

std::string text_of(std::int64_t kind) {
  switch (kind) {
    case kAscii: return repeated("The quick brown fox jumps over the lazy dog. ");
    case kProse: return repeated("Provet b\xC3\xB6rjar kl. 9 \xE2\x80\x93 l\xC3\xA4s fr\xC3\xA5gorna noga. ");
    case kEscapes: return repeated("line one\n\"quoted\"\ttab\\ ");
    // "细胞分裂时，染色体先复制，然后平均分配到两个子细胞中。"
    default:
      return repeated(
          "\xE7\xBB\x86\xE8\x83\x9E\xE5\x88\x86\xE8\xA3\x82\xE6\x97\xB6\xEF\xBC\x8C\xE6\x9F\x93\xE8\x89\xB2\xE4\xBD\x93"
          "\xE5\x85\x88\xE5\xA4\x8D\xE5\x88\xB6\xEF\xBC\x8C\xE7\x84\xB6\xE5\x90\x8E\xE5\xB9\xB3\xE5\x9D\x87\xE5\x88\x86"
          "\xE9\x85\x8D\xE5\x88\xB0\xE4\xB8\xA4\xE4\xB8\xAA\xE5\xAD\x90\xE7\xBB\x86\xE8\x83\x9E\xE4\xB8\xAD\xE3\x80"
          "\x82");
  }
}

void set_label(benchmark::State& state) {
  static constexpr const char* kNames[] = {"ascii", "utf8", "escapes", "multibyte"};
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

// The multi-byte text and the ASCII text cut to the same length, in whole characters.
std::pair<std::string, std::string> same_size_texts() {
  std::string multibyte = text_of(kMultibyte);
  std::string ascii = text_of(kAscii);
  ascii.resize(std::min(ascii.size(), multibyte.size()));
  multibyte.resize(ascii.size() - ascii.size() % 3);
  ascii.resize(multibyte.size());
  return {multibyte, ascii};
}

}  // namespace

// The argument picks the text: 0 ASCII, 1 UTF-8 prose, 2 dense escapes, 3 three-byte characters.
BENCHMARK(copy)->DenseRange(0, 3);
BENCHMARK(write_string)->DenseRange(0, 3);
BENCHMARK(read_string)->DenseRange(0, 3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto [multibyte, ascii] = same_size_texts();
  std::string out;
  const auto write = [&out](const std::string& text) {
    return [&out, &text] {
      out.clear();
      vk::json::append_string(out, text);
      benchmark::DoNotOptimize(out.data());
    };
  };
  std::string multibyte_json, ascii_json;
  vk::json::append_string(multibyte_json, multibyte);
  vk::json::append_string(ascii_json, ascii);
  const auto read = [](const std::string& json, std::size_t size) {
    return [&json, size] {
      vk::json::Reader reader(json);
      auto value = reader.read_string();
      if (!value || value->size() != size) std::abort();
      benchmark::DoNotOptimize(value);
    };
  };
  fmt::print("{} bytes of each text; machine load {}\n", ascii.size(), vk::bench::load_average());
  const auto written = vk::bench::compare("a string written: three-byte characters / ASCII", write(multibyte),
                                          write(ascii));
  const auto read_back = vk::bench::compare("a string read: three-byte characters / ASCII",
                                            read(multibyte_json, multibyte.size()), read(ascii_json, ascii.size()));
  return written && read_back ? 0 : 1;
}
