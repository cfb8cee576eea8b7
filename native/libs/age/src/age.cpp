/*
 * Encrypts a plaintext under a passphrase into one age document held in memory, and picks a work
 * factor for the passphrase derivation. The passphrase and a random salt give a wrap key that
 * seals a random file key, and from that file key come the header's MAC key and the payload key.
 * The header text has to be complete before its MAC is taken, and the payload follows the MAC
 * line. Nothing is shared between calls, and a failing step returns an Error instead of partial
 * output.
 */
#include "age/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "scrypt.h"

namespace vk::age {
namespace {

Error cipher_error(std::string_view what) { return Error{fmt::format("age: {} failed", what)}; }

// Wipes a secret when it goes out of scope, whichever way the scope is left.
template <class T>
struct Wiped {
  // A reference, so the wipe reaches the caller's own storage. Declare the guard after the secret
  // it names: locals are destroyed in reverse order, so the secret still exists when it is
  // overwritten.
  T& secret;
  ~Wiped() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Error> random_bytes() {
  std::array<std::uint8_t, N> out;
  // The array is uninitialised until this succeeds, so a failure must return the error and not the
  // array.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected(cipher_error("random"));
  return out;
}

std::expected<Key, Error> hkdf_sha256(Bytes ikm, Bytes salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  // A failed fetch leaves kdf null and so ctx null, which lets the one check below cover both. The
  // context is declared second and is therefore freed first.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(cipher_error("HKDF"));
  char digest[] = "SHA256";
  // Room for digest, key, info, the optional salt and the end marker. The entries hold pointers,
  // not copies, so the digest name and the callers' buffers must outlive the derive call.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  // An absent salt is HKDF's all-zero salt, which is what an empty one means.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Key out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return std::unexpected(cipher_error("HKDF"));
  }
  return out;
}

}  // namespace

std::expected<Key, Error> scrypt_key(std::string_view passphrase, Bytes salt, int work_factor) {
  // Refused before any work, since each step of the factor doubles the time and memory scrypt
  // needs.
  if (work_factor < 1 || work_factor > kMaxWorkFactor) return std::unexpected(cipher_error("scrypt work factor"));
  // The label goes before the salt: 28 bytes of label and a 16-byte salt make 44 bytes of scrypt
  // salt.
  std::vector<std::uint8_t> salted(kScryptLabel.begin(), kScryptLabel.end());
  salted.insert(salted.end(), salt.begin(), salt.end());
  Key out;
  if (!detail::scrypt_r8p1(passphrase, salted, work_factor, out)) return std::unexpected(cipher_error("scrypt"));
  return out;
}

std::expected<Key, Error> header_mac_key(const FileKey& file_key) { return hkdf_sha256(file_key, {}, "header"); }

std::expected<Key, Error> payload_key(const FileKey& file_key, Bytes nonce) {
  return hkdf_sha256(file_key, nonce, "payload");
}

std::expected<Key, Error> header_mac(const Key& mac_key, std::string_view header) {
  Key out;
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
           reinterpret_cast<const unsigned char*>(header.data()), header.size(), out.data(), &length) == nullptr ||
      length != out.size()) {
    return std::unexpected(cipher_error("HMAC"));
  }
  return out;
}

std::expected<std::string, Error> seal(const Key& key, Bytes nonce, Bytes plaintext) {
  // The length of the plaintext is cast to int for OpenSSL, so one call must stay below 2 GiB;
  // encrypt passes at most one chunk.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int final_length = 0;
  // The order matters: the context and the nonce length are tested before OpenSSL reads 12 bytes
  // of nonce, and the tag exists only after the final step. It lands right behind the ciphertext,
  // which is as long as the plaintext.
  if (!ctx || nonce.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, data + plaintext.size()) != 1) {
    return std::unexpected(cipher_error("ChaCha20-Poly1305"));
  }
  return out;
}

std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  // Writes the lowest byte at position 10 and moves left; positions 0 to 2 stay zero. Index 258
  // puts 2 at position 10 and 1 at position 9.
  for (std::size_t i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

std::string base64_encode(Bytes bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes. For 16 bytes the buffer
  // is 25 long, the encoded length 24, and 22 characters remain without padding.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::expected<int, Error> calibrated_work_factor(std::chrono::nanoseconds target) {
  // Long enough for the clock to measure well, short enough to spend little on measuring.
  constexpr auto kMeasurable = std::chrono::milliseconds(16);
  const std::array<std::uint8_t, kSaltSize> salt{};
  // Climbs until one derivation is long enough to time, or the cap is reached.
  for (int factor = 10;; ++factor) {
    const auto start = std::chrono::steady_clock::now();
    if (auto key = scrypt_key("calibration", salt, factor); !key) return std::unexpected(key.error());
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= kMeasurable || factor == kMaxCalibratedWorkFactor) {
      // Each doubling of time is one more step. If factor 12 takes 16 ms and the target is 500 ms,
      // log2(31.25) is about 4.97, rounded to 5, giving 17. The max keeps a zero reading from
      // dividing.
      const double doublings = std::log2(static_cast<double>(target.count()) /
                                         static_cast<double>(std::max(took.count(), decltype(took)::rep{1})));
      return std::clamp(factor + static_cast<int>(std::lround(doublings)), 1, kMaxCalibratedWorkFactor);
    }
  }
}

std::expected<std::string, Error> encrypt(std::string_view plaintext, std::string_view passphrase, int work_factor) {
  auto salt = random_bytes<kSaltSize>();
  auto file_key = random_bytes<sizeof(FileKey)>();
  auto nonce = random_bytes<kNonceSize>();
  if (!salt || !file_key || !nonce) return std::unexpected(cipher_error("random"));
  Wiped wipe_file_key{*file_key};

  auto wrap_key = scrypt_key(passphrase, *salt, work_factor);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  Wiped wipe_wrap_key{*wrap_key};
  // The all-zero nonce is fixed by the format and does not repeat under one key, because the fresh
  // salt makes a new wrap key for each document.
  const auto body = seal(*wrap_key, std::array<std::uint8_t, 12>{}, *file_key);
  if (!body) return std::unexpected(body.error());

  // The wrapped file key is 32 bytes, 43 base64 characters: a stanza body of one short line.
  std::string out = fmt::format(
      "{}\n-> scrypt {} {}\n{}\n---", kVersionLine, base64_encode(*salt), work_factor,
      base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size())));
  auto mac_key = header_mac_key(*file_key);
  if (!mac_key) return std::unexpected(mac_key.error());
  Wiped wipe_mac_key{*mac_key};
  // At this point the text ends in "---", exactly what the MAC covers; the space and the MAC
  // itself are appended afterwards.
  const auto mac = header_mac(*mac_key, out);
  if (!mac) return std::unexpected(mac.error());
  out += ' ';
  out += base64_encode(*mac);
  out += '\n';
  out.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());

  auto key = payload_key(*file_key, *nonce);
  if (!key) return std::unexpected(key.error());
  Wiped wipe_key{*key};
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  // Every chunk is full but the last, which is empty only when the whole plaintext is.
  std::uint64_t index = 0;
  std::size_t offset = 0;
  bool last = false;
  // Runs at least once, so an empty plaintext still yields one sealed chunk, a bare 16-byte tag.
  // 65536 bytes make a single last chunk, 65537 a full one and a last one of 1 byte.
  while (!last) {
    const std::size_t length = std::min(kChunkSize, bytes.size() - offset);
    last = offset + length == bytes.size();
    const auto chunk = seal(*key, chunk_nonce(index++, last), bytes.subspan(offset, length));
    if (!chunk) return std::unexpected(chunk.error());
    out += *chunk;
    offset += length;
  }
  return out;
}

}  // namespace vk::age
