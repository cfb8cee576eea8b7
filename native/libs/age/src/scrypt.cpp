#include "scrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstring>

namespace vk::age::detail {
namespace {

constexpr int kR = 8;
constexpr int kBlocksPerItem = 2 * kR;  // 64-byte Salsa20 blocks in one 128 r-byte item

// Four lanes of 32-bit words: SSE2 on x86-64, NEON on ARM.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// One 64-byte Salsa20 block with its sixteen words in diagonal order: position i holds word
// 5 i mod 16, so that each column quarter-round of the core works on one lane of the four
// vectors and each row quarter-round on one lane after a rotation of three of them.
struct alignas(64) Block {
  Lanes lanes[4];

  [[gnu::always_inline]] Block& operator^=(const Block& other) {
    for (int i = 0; i < 4; ++i) lanes[i] ^= other.lanes[i];
    return *this;
  }
};
using Item = std::array<Block, kBlocksPerItem>;

template <int n>
[[gnu::always_inline]] inline Lanes rotate_left(Lanes v) {
  return (v << n) | (v >> (32 - n));
}

// x = Salsa20/8(x ^ in). This and the helpers below are always inlined, so that each variant of
// romix gets them compiled for its own instructions.
[[gnu::always_inline]] inline void salsa20_8_xor(Block& x, const Block& in) {
  Lanes a = x.lanes[0] ^ in.lanes[0], b = x.lanes[1] ^ in.lanes[1];
  Lanes c = x.lanes[2] ^ in.lanes[2], d = x.lanes[3] ^ in.lanes[3];
  const Lanes a0 = a, b0 = b, c0 = c, d0 = d;
  for (int double_round = 0; double_round < 4; ++double_round) {
    // Columns: lane k of a, b, c, d is one column's words in quarter-round order.
    b ^= rotate_left<7>(a + d);
    c ^= rotate_left<9>(b + a);
    d ^= rotate_left<13>(c + b);
    a ^= rotate_left<18>(d + c);
    // Rows: rotating d, c and b brings each row's words into one lane, in quarter-round order.
    Lanes row_b = __builtin_shuffle(d, Lanes{1, 2, 3, 0});
    Lanes row_c = __builtin_shuffle(c, Lanes{2, 3, 0, 1});
    Lanes row_d = __builtin_shuffle(b, Lanes{3, 0, 1, 2});
    row_b ^= rotate_left<7>(a + row_d);
    row_c ^= rotate_left<9>(row_b + a);
    row_d ^= rotate_left<13>(row_c + row_b);
    a ^= rotate_left<18>(row_d + row_c);
    d = __builtin_shuffle(row_b, Lanes{3, 0, 1, 2});
    c = __builtin_shuffle(row_c, Lanes{2, 3, 0, 1});
    b = __builtin_shuffle(row_d, Lanes{1, 2, 3, 0});
  }
  x.lanes[0] = a + a0;
  x.lanes[1] = b + b0;
  x.lanes[2] = c + c0;
  x.lanes[3] = d + d0;
}

// out = BlockMix(in ^ mask): Salsa20/8 chained over the blocks, even outputs first, then odd.
template <bool masked>
[[gnu::always_inline]] inline void block_mix(const Item& in, const Item* mask, Item& out) {
  Block x = in[kBlocksPerItem - 1];
  if constexpr (masked) x ^= (*mask)[kBlocksPerItem - 1];
  for (int i = 0; i < kBlocksPerItem; ++i) {
    Block input = in[i];
    if constexpr (masked) input ^= (*mask)[i];
    salsa20_8_xor(x, input);
    out[i / 2 + (i % 2) * kR] = x;
  }
}

// The item's first word of its last block, which picks the next item to read (its position 0
// holds word 0 in diagonal order too).
[[gnu::always_inline]] inline std::uint64_t integerify(const Item& item) {
  return item[kBlocksPerItem - 1].lanes[0][0];
}

void to_diagonal(const std::uint8_t* bytes, Item& item) {
  for (int k = 0; k < kBlocksPerItem; ++k) {
    std::uint32_t words[16], diagonal[16];
    std::memcpy(words, bytes + 64 * k, 64);  // little-endian words, as the target stores them
    for (int i = 0; i < 16; ++i) diagonal[i] = words[(5 * i) % 16];
    std::memcpy(&item[k], diagonal, 64);
  }
}

void from_diagonal(const Item& item, std::uint8_t* bytes) {
  for (int k = 0; k < kBlocksPerItem; ++k) {
    std::uint32_t words[16], diagonal[16];
    std::memcpy(diagonal, &item[k], 64);
    for (int i = 0; i < 16; ++i) words[(5 * i) % 16] = diagonal[i];
    std::memcpy(bytes + 64 * k, words, 64);
  }
}

// ROMix over `v`'s n items, two steps per turn so that x and y take turns as input and output.
// Always inlined into each core below, which compiles it for its own instructions.
[[gnu::always_inline]] inline void romix(Item& x, Item* v, std::uint64_t n) {
  Item y;
  for (std::uint64_t i = 0; i < n; i += 2) {
    v[i] = x;
    block_mix<false>(x, nullptr, y);
    v[i + 1] = y;
    block_mix<false>(y, nullptr, x);
  }
  for (std::uint64_t i = 0; i < n; i += 2) {
    block_mix<true>(x, &v[integerify(x) & (n - 1)], y);
    block_mix<true>(y, &v[integerify(y) & (n - 1)], x);
  }
  OPENSSL_cleanse(&y, sizeof y);
}

using RomixCore = void (*)(Item&, Item*, std::uint64_t);

void romix_portable(Item& x, Item* v, std::uint64_t n) { romix(x, v, n); }

#if defined(__x86_64__)
// With AVX-512 (on 128-bit lanes: VL) each lane is rotated in one instruction instead of three,
// which shortens the Salsa20 chain by about a third.
__attribute__((target("avx512f,avx512vl"))) void romix_avx512(Item& x, Item* v, std::uint64_t n) { romix(x, v, n); }
#endif

RomixCore core_function(ScryptCore core) {
#if defined(__x86_64__)
  if (core == ScryptCore::Avx512) return romix_avx512;
#endif
  (void)core;
  return romix_portable;
}

// Anonymous memory for the call, unmapped (and so given back zeroed) when it ends.
class Scratch {
 public:
  explicit Scratch(std::size_t bytes) : bytes_(bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
    ::madvise(memory, bytes, MADV_HUGEPAGE);  // only a hint: without it the memory still works
#endif
    memory_ = memory;
  }
  ~Scratch() {
    if (memory_) ::munmap(memory_, bytes_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  Item* items() const { return static_cast<Item*>(memory_); }

 private:
  std::size_t bytes_;
  void* memory_ = nullptr;
};

}  // namespace

std::span<const ScryptCore> scrypt_cores() {
  // Nothing here is destroyed at exit: a recovery log writer may still derive a key then.
  static constexpr std::array<ScryptCore, 2> kCores{ScryptCore::Portable, ScryptCore::Avx512};
  static const std::size_t available = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 2;
#endif
    return 1;
  }();
  return std::span(kCores).first(available);
}

bool scrypt_r8p1(std::string_view passphrase, std::span<const std::uint8_t> salt, int log2_n,
                 std::span<std::uint8_t> out) {
  return scrypt_r8p1(passphrase, salt, log2_n, out, scrypt_cores().back());
}

bool scrypt_r8p1(std::string_view passphrase, std::span<const std::uint8_t> salt, int log2_n,
                 std::span<std::uint8_t> out, ScryptCore core) {
  static_assert(sizeof(Item) == 128 * kR);
  static_assert(std::endian::native == std::endian::little, "scrypt words are read in place as little-endian");
  if (log2_n < 1 || log2_n > 40) return false;
  const std::uint64_t n = std::uint64_t{1} << log2_n;
  std::array<std::uint8_t, sizeof(Item)> bytes;
  struct Wipe {
    std::array<std::uint8_t, sizeof(Item)>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{bytes};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), 1, EVP_sha256(), static_cast<int>(bytes.size()),
                        bytes.data()) != 1) {
    return false;
  }
  Scratch scratch(n * sizeof(Item));
  Item* const v = scratch.items();
  if (v == nullptr) return false;

  Item x;
  to_diagonal(bytes.data(), x);
  core_function(core)(x, v, n);
  from_diagonal(x, bytes.data());
  OPENSSL_cleanse(&x, sizeof x);
  return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), bytes.data(),
                           static_cast<int>(bytes.size()), 1, EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

}  // namespace vk::age::detail
