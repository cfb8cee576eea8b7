#pragma once

// Encryption to the age v1 file format (binary form, no armour) with one passphrase (scrypt)
// recipient, on OpenSSL (the recovery log is written in it):
//
//   age-encryption.org/v1
//   -> scrypt <salt> <work factor>
//   <file key wrapped with the scrypt key>
//   --- <HMAC-SHA-256 of the header up to and including "---">
//   <16-byte nonce><payload in 64 KiB ChaCha20-Poly1305 chunks>
//
// Base64 is the standard alphabet without padding. Each chunk's nonce is an 11-byte big-endian
// counter followed by 1 for the last chunk and 0 for the others.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vk::age {

// A cipher or random-source failure of OpenSSL, or a work factor out of range: "age: scrypt failed".
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";
inline constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 16;
// The largest scrypt work factor (log2 of N) that the age tool accepts.
inline constexpr int kMaxWorkFactor = 22;
// The largest work factor calibration picks: 256 MiB of scrypt memory, the age tool's own
// factor for passphrases. A higher one would take gigabytes while an exam runs.
inline constexpr int kMaxCalibratedWorkFactor = 18;

using FileKey = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// scrypt(N = 2^work_factor, r = 8, p = 1) of the passphrase, salted with the scrypt label and the
// salt. Computed by our own scrypt, whose working memory comes in huge pages (bench_lockdown-core-
// recovery-log compares it with libsodium's and the whole write with `age -p`).
std::expected<Key, Error> scrypt_key(std::string_view passphrase, Bytes salt, int work_factor);

// The key of the header MAC and that of the payload, both derived from the file key by
// HKDF-SHA-256.
std::expected<Key, Error> header_mac_key(const FileKey& file_key);
std::expected<Key, Error> payload_key(const FileKey& file_key, Bytes nonce);

// HMAC-SHA-256 of the header text.
std::expected<Key, Error> header_mac(const Key& mac_key, std::string_view header);

// ChaCha20-Poly1305 of the plaintext with a 12-byte nonce and no associated data: the
// ciphertext followed by its 16-byte tag.
std::expected<std::string, Error> seal(const Key& key, Bytes nonce, Bytes plaintext);

// The 12-byte nonce of payload chunk `index`.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last);

std::string base64_encode(Bytes bytes);

// The work factor whose derivation takes about `target` on this machine, between 1 and
// kMaxCalibratedWorkFactor: measured at a small factor and extrapolated (the time grows linearly
// with N).
std::expected<int, Error> calibrated_work_factor(std::chrono::nanoseconds target = std::chrono::seconds(1));

// One whole age document holding `plaintext`, encrypted to the passphrase with fresh random
// salt, file key and nonce.
std::expected<std::string, Error> encrypt(std::string_view plaintext, std::string_view passphrase, int work_factor);

}  // namespace vk::age
