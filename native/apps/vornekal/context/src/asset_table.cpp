#include "context/asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace vk::context {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or of its longest valid prefix negated
// (at least -1) when it is not valid: a bad sequence is replaced by one U+FFFD per maximal prefix.
int utf8_sequence(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -i;
  }
  return length;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const int n = utf8_sequence(rest);
    if (n > 0) {
      out.append(rest.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    rest.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t expected_size_hint) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(expected_size_hint);
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    std::size_t available_out = 0;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t produced = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &produced);
    out.insert(out.end(), chunk, chunk + produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;
        return out;
      default:
        return std::nullopt;
    }
  }
}

AssetEntry AssetTable::entry_at(std::size_t slot) const noexcept {
  const AssetSlot& s = data_.slots[slot];
  return {std::string_view(reinterpret_cast<const char*>(data_.blob + s.path_offset), s.path_size),
          std::span<const std::uint8_t>(data_.blob + s.body_offset, s.body_size)};
}

std::optional<AssetEntry> AssetTable::find(std::string_view path) const noexcept {
  const auto slot = perfect_hash_slot(data_.hash_key, data_.displacements, data_.slots.size(), path);
  if (!slot) return std::nullopt;
  AssetEntry entry = entry_at(*slot);
  if (entry.path != path) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const auto entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->body, entry->body.size());
}

std::vector<AssetEntry> AssetTable::entries() const {
  std::vector<AssetEntry> all;
  all.reserve(data_.slots.size());
  for (std::size_t slot = 0; slot < data_.slots.size(); ++slot) all.push_back(entry_at(slot));
  return all;
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page) const {
  std::vector<ScriptHash> hashes(data_.script_hashes.begin(), data_.script_hashes.end());
  const auto slot = perfect_hash_slot(data_.hash_key, data_.page_displacements, data_.page_hashes.size(), page);
  if (slot && data_.page_hashes[*slot].page == page) {
    const auto own = data_.page_hashes[*slot].hashes;
    hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const auto entry = find(candidate)) {
      const bool fallback = candidate != key;
      return ServedAsset{std::move(candidate), fallback, *entry};
    }
  }
  return std::nullopt;
}

}  // namespace vk::context
