/*
 * Maps a key to the one table slot it may occupy. The key's bytes are absorbed eight at a time
 * into a four-word state, two 64-bit results are drawn from it, and these are cut into the bucket
 * selector and the two slot values. Changing any constant or step here misplaces the keys of
 * tables already built with it.
 */
#include "context/perfect_hash.h"

#include <bit>
#include <cstring>

namespace vk::context {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per message word: the "1" of SipHash-1-3.
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }

  // Three finalisation rounds: the "3" of SipHash-1-3.
  std::uint64_t finish(std::uint64_t marker) noexcept {
    v2 ^= marker;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t word;
  // memcpy allows an unaligned address; the swap below gives big-endian machines the same hash
  // values.
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  // The extra 0xee, like the markers used below, belongs to the 128-bit variant of SipHash.
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le64(bytes.data() + i));
  // The length's low byte fills the top byte and the at most seven leftover bytes fill those
  // below, so they cannot overlap. For 13 bytes, 8 go through the loop and 5 land here.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
  s.absorb(last);
  const std::uint64_t h1 = s.finish(0xee);
  // The second half continues from the state the first finish left behind, so the two calls cannot
  // be swapped.
  s.v1 ^= 0xdd;
  const std::uint64_t h2 = s.finish(0);
  return {h1, h2};
}

PerfectHashes perfect_hashes(std::uint64_t hash_key, std::string_view key) noexcept {
  const Hash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const Displacement> displacements,
                                             std::size_t slot_count, std::string_view key) noexcept {
  // Both counts serve as divisors below, so neither may be zero.
  if (displacements.empty() || slot_count == 0) return std::nullopt;
  const PerfectHashes h = perfect_hashes(hash_key, key);
  return displaced_slot(h, displacements[h.g % displacements.size()], slot_count);
}

}  // namespace vk::context
