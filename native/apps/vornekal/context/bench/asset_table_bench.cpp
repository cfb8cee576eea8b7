// The embedded asset table beside like-for-like references, the sides alternating round by round:
// one lookup (a hit and a miss) against a std::unordered_map of the same paths, and the whole-file
// decode of the largest embedded file against brotli's one-shot decode of the same body into a
// buffer of the known size. Prints the medians and their ratios.

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_ratios/interleaved.h"
#include "context/app_context.h"

namespace {

using vk::context::AssetEntry;
using vk::context::embedded_assets;

}  // namespace

int main() {
  const auto entries = embedded_assets().entries();
  std::unordered_map<std::string_view, AssetEntry> by_path;
  for (const AssetEntry& entry : entries) by_path.emplace(entry.path, entry);
  std::printf("%zu embedded files\n", entries.size());

  bool ok = true;
  for (const std::string_view path : {std::string_view("/index.html"), std::string_view("/exam/42")}) {
    const bool hit = by_path.contains(path);
    ok = ok && vk::bench::compare(
                   hit ? "lookup of a held path / std::unordered_map" : "lookup of a missing path / std::unordered_map",
                   [path] { benchmark::DoNotOptimize(embedded_assets().find(path)); },
                   [&by_path, path] { benchmark::DoNotOptimize(by_path.find(path)); })
                   .has_value();
  }

  const AssetEntry largest = *std::ranges::max_element(entries, {}, [](const AssetEntry& e) { return e.body.size(); });
  const std::size_t size = embedded_assets().get(largest.path).value().size();
  std::printf("largest file %.*s: %zu bytes, %zu compressed\n", static_cast<int>(largest.path.size()),
              largest.path.data(), size, largest.body.size());
  std::vector<std::uint8_t> decoded(size);
  ok = ok && vk::bench::compare(
                 "decode of the largest file / brotli one-shot decode",
                 [&] { benchmark::DoNotOptimize(embedded_assets().get(largest.path)->data()); },
                 [&] {
                   std::size_t decoded_size = decoded.size();
                   if (BrotliDecoderDecompress(largest.body.size(), largest.body.data(), &decoded_size,
                                               decoded.data()) != BROTLI_DECODER_RESULT_SUCCESS)
                     std::abort();
                   benchmark::DoNotOptimize(decoded.data());
                 })
                 .has_value();
  return ok ? 0 : 1;
}
