// scrypt with r = 8 and p = 1, the parameters of the age format's passphrase recipient.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vk::age::detail {

// The implementations of scrypt's core that this build and processor can run: the portable one
// always, and where both have it one for AVX-512. The last is the fastest.
enum class ScryptCore { Portable, Avx512 };
std::span<const ScryptCore> scrypt_cores();

// Derives `out.size()` bytes from the passphrase and salt with N = 2^log2_n. Its 2^log2_n KiB of
// working memory is mapped for the call alone and asked for in huge pages: at the log's work
// factors, faulting in that memory 4 KiB at a time costs as much as the hashing itself. False
// when the memory cannot be had or a hash fails.
bool scrypt_r8p1(std::string_view passphrase, std::span<const std::uint8_t> salt, int log2_n,
                 std::span<std::uint8_t> out);
// The same with the given core, which must be one of scrypt_cores().
bool scrypt_r8p1(std::string_view passphrase, std::span<const std::uint8_t> salt, int log2_n,
                 std::span<std::uint8_t> out, ScryptCore core);

}  // namespace vk::age::detail
