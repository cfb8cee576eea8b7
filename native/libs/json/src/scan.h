#pragma once

// Block-at-a-time scanning for long texts: sixteen bytes are compared at once, so a scanner
// passes over plain runs a block at a time. A block is a GNU vector (SSE2 on x86-64, NEON on
// ARM); comparing it yields a mask with every byte that matches set to 0xFF.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vk::json::detail {

using Block = unsigned char __attribute__((vector_size(16)));

inline Block load_block(const char* p) {
  Block block;
  std::memcpy(&block, p, sizeof block);
  return block;
}

// Marks the bytes that cannot stand unescaped in a JSON string: control characters, quotation
// marks and backslashes.
inline auto escaped_bytes(Block block) { return (block < 0x20) | (block == '"') | (block == '\\'); }
// Marks the bytes of multi-byte characters.
inline auto high_bytes(Block block) { return block >= 0x80; }

// The index of the first marked byte of a mask, or the block size when none is.
template <typename Mask>
std::size_t first_marked(Mask mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint64_t half = halves[i];
    if constexpr (std::endian::native == std::endian::big) half = std::byteswap(half);
    if (half != 0) return i * 8 + static_cast<std::size_t>(std::countr_zero(half)) / 8;
  }
  return sizeof(Block);
}

// The first special byte from `p` on, or `end`; `special_bytes` marks the special bytes of a
// block. The last, shorter piece is scanned in a zero-padded copy, where a mark in the padding
// counts as none.
template <auto special_bytes>
const char* find_special(const char* p, const char* end) {
  for (; end - p >= static_cast<std::ptrdiff_t>(sizeof(Block)); p += sizeof(Block)) {
    const std::size_t first = first_marked(special_bytes(load_block(p)));
    if (first < sizeof(Block)) return p + first;
  }
  if (p == end) return end;
  const auto rest = static_cast<std::size_t>(end - p);
  char last[sizeof(Block)] = {};
  std::memcpy(last, p, rest);
  return p + std::min(first_marked(special_bytes(load_block(last))), rest);
}

}  // namespace vk::json::detail
