#pragma once
// The hash-and-displace perfect hash shared by the asset table, its per-page script-hash map and
// the generator that builds both: SipHash-1-3 with its 128-bit output splits into the bucket
// selector and the two slot functions, and each bucket's displacement pair places its keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vk::context {

struct Hash128 {
  std::uint64_t h1;
  std::uint64_t h2;
};

// SipHash-1-3 with 128-bit output over `bytes`, keyed with (k0, k1).
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct PerfectHashes {
  std::uint32_t g;   // selects the bucket, and so the displacement pair
  std::uint32_t f1;  // multiplied by d1
  std::uint32_t f2;  // added to the product
};

// The three 32-bit values of `key` under the table's hash key (k0 is always 0).
PerfectHashes perfect_hashes(std::uint64_t hash_key, std::string_view key) noexcept;

// The slot that displacement pair `d` gives hashes `h` in a table of `slot_count` entries.
constexpr std::size_t displaced_slot(const PerfectHashes& h, Displacement d, std::size_t slot_count) noexcept {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // modulo 2^32 by unsigned wrap-around
  return mixed % slot_count;
}

// The only slot where `key` can be; none when the table has no displacements. The caller compares
// the key stored there.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const Displacement> displacements,
                                             std::size_t slot_count, std::string_view key) noexcept;

}  // namespace vk::context
