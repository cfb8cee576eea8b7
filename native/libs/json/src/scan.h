#pragma once

// Block-at-a-time scanning for long texts: sixteen bytes are compared at once, so a scanner
// passes over plain runs a block at a time. A block is a GNU vector (SSE2 on x86-64, NEON on
// ARM); comparing it yields a mask with every byte that matches set to 0xFF.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::json::detail {

using Block = unsigned char __attribute__((vector_size(16)));

inline Block load_block(const char* p) {
  Block block;
  std::memcpy(&block, p, sizeof block);
  return block;
}

inline constexpr std::ptrdiff_t kBlockSize = sizeof(Block);

// Marks the bytes that cannot stand unescaped in a JSON string: control characters, quotation
// marks and backslashes.
inline auto escaped_bytes(Block block) { return (block < 0x20) | (block == '"') | (block == '\\'); }
// Marks the bytes of multi-byte characters.
inline auto high_bytes(Block block) { return block >= 0x80; }

// The index of the first marked byte of a mask, or the block size when none is.
template <typename Mask>
std::size_t first_marked(Mask mask) {
#if defined(__SSE2__)
  const int bits = _mm_movemask_epi8(std::bit_cast<__m128i>(mask));
  return bits == 0 ? sizeof(Block) : static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits)));
#else
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint64_t half = halves[i];
    if constexpr (std::endian::native == std::endian::big) half = std::byteswap(half);
    if (half != 0) return i * 8 + static_cast<std::size_t>(std::countr_zero(half)) / 8;
  }
  return sizeof(Block);
#endif
}

// Whether a mask marks any byte.
template <typename Mask>
bool any_marked(Mask mask) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(std::bit_cast<__m128i>(mask)) != 0;
#else
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
#endif
}

// The first special byte from `p` on, or `end`; `special_bytes` marks the special bytes of a
// block. The last, shorter piece is scanned in a zero-padded copy, where a mark in the padding
// counts as none.
template <auto special_bytes>
const char* find_special(const char* p, const char* end) {
  // Plain runs go four blocks at a time, with one test for all four; the block that holds a
  // special byte is then found one block at a time.
  for (; end - p >= 4 * kBlockSize; p += 4 * kBlockSize) {
    const auto marks = special_bytes(load_block(p)) | special_bytes(load_block(p + kBlockSize)) |
                       special_bytes(load_block(p + 2 * kBlockSize)) | special_bytes(load_block(p + 3 * kBlockSize));
    if (any_marked(marks)) break;
  }
  for (; end - p >= kBlockSize; p += kBlockSize) {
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
