/*
 * Turns a requested path into a stored file and its body into plain bytes. The path is
 * percent-decoded and tried under several keys against a provider, of which the in-memory map here
 * is one; a Brotli body is then unpacked as a separate step, and a content type can be derived
 * from a file name. The free functions keep nothing between calls, and a missing file or a body
 * that cannot be unpacked comes back as an empty optional.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "tracing/tracing.h"

namespace vk::shell {

MemoryAssets& MemoryAssets::add(std::string path, std::string_view body, std::string mime_type) {
  // Adding a path again replaces the earlier file. Keys need their leading slash, since
  // resolve_asset looks up "/index.html", not "index.html".
  files_[std::move(path)] = Asset{{body.begin(), body.end()}, std::move(mime_type), Asset::Encoding::Identity};
  return *this;
}

std::optional<Asset> MemoryAssets::get(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign: "%2F" gives 2 * 16 + 15 = 47, a slash, while
    // "%4" at the end or "%zz" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Decoded bytes can be any sequence, so invalid UTF-8 is replaced here; the result is a new
  // allocation that must go back through g_free.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash goes before decoding, so "/docs/" and "/docs" share a key, and "/" becomes
  // empty and then "index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  // Tried in order: "/docs" gives "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so an unknown path gets the start page if the provider has one.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto asset = provider.get(candidates[i])) {
      if (i > 0)
        VK_DEBUG("shell", "asset served by fallback", tracing::field("path", key),
                 tracing::field("served", candidates[i]));
      return ResolvedAsset{candidates[i], std::move(*asset)};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> decoded_body(const Asset& asset) {
  if (asset.encoding == Asset::Encoding::Identity) return asset.bytes;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // Room for text's usual ratio from the start, so that a large file is not moved to fresh memory
  // as the body grows: faulting fresh pages in is what costs, in a process that maps and unmaps
  // around it. Pages of the estimate that the body does not reach are never touched.
  constexpr std::size_t kExpectedRatio = 4;
  std::vector<std::uint8_t> out;
  out.reserve(asset.bytes.size() * kExpectedRatio);
  std::array<std::uint8_t, 64 * 1024> chunk;
  const std::uint8_t* next_in = asset.bytes.data();
  std::size_t available_in = asset.bytes.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder moves next_out past what it wrote, so just that part of the chunk is appended;
    // next_in and available_in carry over to the next round.
    out.insert(out.end(), chunk.data(), next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Truncated input ends the loop asking for more input, which counts as a failure like corrupt
  // data: no partial body is returned.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},         {".mp4", "video/mp4"},
      {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  // Cutting off the directories first keeps their dots out: "/v1.2/readme" has no extension, and
  // "app.min.js" counts as ".js".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    for (const auto& [ext, type] : types)
      if (g_ascii_strcasecmp(std::string(ext).c_str(), extension.c_str()) == 0) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace vk::shell
