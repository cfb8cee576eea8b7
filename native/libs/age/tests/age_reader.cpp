/*
 * Opens a passphrase-encrypted age document held in memory, working from front to back. The header
 * is split into stanzas and a MAC line and checked for form first, so a malformed one is refused
 * before the costly key derivation. The passphrase then gives the wrap key, which opens the file
 * key; from that come the header MAC's key and, with the payload nonce, the key of the chunks. One
 * shrinking view, `rest`, tracks the position, so each step relies on the one before having
 * consumed exactly its part.
 */
#include "age_reader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "age/age.h"

namespace vk::age::testing {
namespace {

using Fail = std::unexpected<std::string>;

// Strict unpadded base64: canonical, standard alphabet only.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One character left over holds 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // The low `count` bits are those not yet written out; older ones may shift off the top
    // unharmed. "QQ" gives 0x410 with 12 bits: 0x41 is written and the 4 bits left are zero, as
    // required. "QR" decodes to the same byte but leaves a 1, and is refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

struct Stanza {
  std::vector<std::string> args;  // the type first
  std::vector<std::uint8_t> body;
};

// Opens ChaCha20-Poly1305 text that ends in its tag. The nonce must have 12 bytes, since OpenSSL
// gets only its pointer. The tag is compared in EVP_DecryptFinal_ex, so `out` must not be used
// before that succeeds. Input that is just a tag gives an empty string, which differs from a
// refusal.
std::optional<std::string> open(const Key& key, std::span<const std::uint8_t> nonce, std::string_view sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t length = sealed.size() - kTagSize;
  std::string out(length, '\0');
  auto* tag = const_cast<char*>(sealed.data() + length);
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) != 1) {
    return std::nullopt;
  }
  return out;
}

// Takes the next line (without its line feed) off the front of `rest`.
std::optional<std::string_view> next_line(std::string_view& rest) {
  // Text without a line feed is no line: `rest` then stays as it was.
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::expected<std::string, std::string> decrypt(std::string_view document, std::string_view passphrase) {
  std::string_view rest = document;
  // An empty optional also compares unequal, so a document with no line feed ends here too.
  if (next_line(rest) != kVersionLine) return Fail("not an age v1 file");
  // Every recipient stanza, whatever its type, up to the MAC line.
  std::vector<Stanza> stanzas;
  std::size_t header_size = 0;
  std::optional<std::string_view> mac_line;
  while (!mac_line) {
    const std::size_t line_start = document.size() - rest.size();
    const auto line = next_line(rest);
    if (!line) return Fail("bad header");
    if (line->starts_with("--- ")) {
      // The MAC covers the header up to and including "---", without the space or the MAC itself.
      header_size = line_start + 3;
      mac_line = line->substr(4);
      break;
    }
    if (!line->starts_with("-> ")) return Fail("bad header");
    Stanza stanza;
    for (std::string_view args = line->substr(3);;) {
      // Two spaces in a row, or one at the end, give an empty argument and are refused. Each
      // stanza therefore has at least its type, which args.front() below relies on.
      const auto space = args.find(' ');
      const auto arg = args.substr(0, space);
      if (arg.empty() || std::any_of(arg.begin(), arg.end(), [](char c) { return c < '!' || c > '~'; })) {
        return Fail("bad stanza arguments");
      }
      stanza.args.emplace_back(arg);
      if (space == std::string_view::npos) break;
      args.remove_prefix(space + 1);
    }
    std::string body_text;
    for (;;) {
      const auto body_line = next_line(rest);
      if (!body_line || body_line->size() > 64) return Fail("bad stanza body");
      body_text += *body_line;
      // Only a line shorter than 64 characters ends a body, so one that fills its last line needs
      // an empty line after it. Without that, the next header line would be taken as body text,
      // and its '-' is not base64.
      if (body_line->size() < 64) break;
    }
    const auto body = base64_decode(body_text);
    if (!body) return Fail("bad stanza body");
    stanza.body = *body;
    stanzas.push_back(std::move(stanza));
  }
  // The passphrase identity: scrypt must be the only stanza, and a file for other recipients
  // (any other type, compared exactly) is no match for it.
  const auto is_scrypt = [](const Stanza& stanza) { return stanza.args.front() == "scrypt"; };
  if (std::any_of(stanzas.begin(), stanzas.end(), is_scrypt) && stanzas.size() != 1) {
    return Fail("scrypt must be the only stanza");
  }
  if (stanzas.size() != 1 || !is_scrypt(stanzas.front())) return Fail("no match");
  const auto& scrypt = stanzas.front();
  if (scrypt.args.size() != 3) return Fail("scrypt stanza needs two arguments");
  const auto salt = base64_decode(scrypt.args[1]);
  const std::string_view factor_text = scrypt.args[2];
  int factor = 0;
  const auto [end, ec] = std::from_chars(factor_text.data(), factor_text.data() + factor_text.size(), factor);
  if (!salt || salt->size() != kSaltSize) return Fail("bad scrypt salt");
  // from_chars stops quietly at the first non-digit, so `end` must be checked to refuse "4x". The
  // leading zero test refuses "04", and the range refuses a negative number.
  if (ec != std::errc{} || end != factor_text.data() + factor_text.size() || factor_text.starts_with('0') ||
      factor < 1 || factor > kMaxWorkFactor) {
    return Fail("bad scrypt work factor");
  }
  const auto& body = scrypt.body;
  // The 32 bytes are the 16-byte file key and its 16-byte tag.
  if (body.size() != 32) return Fail("bad scrypt stanza body");
  const auto mac = base64_decode(*mac_line);
  if (!mac || mac->size() != 32) return Fail("bad header MAC");

  const auto wrap_key = scrypt_key(passphrase, *salt, factor);
  if (!wrap_key) return Fail(wrap_key.error().message);
  const auto file_key_text = open(*wrap_key, std::array<std::uint8_t, 12>{},
                                  std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // A changed salt or work factor ends here as well: it derives another wrap key, just as a wrong
  // passphrase does.
  if (!file_key_text) return Fail("incorrect passphrase");
  FileKey file_key;
  std::copy(file_key_text->begin(), file_key_text->end(), file_key.begin());
  const auto mac_key = header_mac_key(file_key);
  const auto expected_mac = header_mac(*mac_key, document.substr(0, header_size));
  if (CRYPTO_memcmp(expected_mac->data(), mac->data(), mac->size()) != 0) return Fail("header MAC mismatch");

  if (rest.size() < kNonceSize) return Fail("no payload nonce");
  const auto nonce = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), kNonceSize);
  rest.remove_prefix(kNonceSize);
  const auto key = payload_key(file_key, nonce);
  std::string plaintext;
  for (std::uint64_t index = 0;; ++index) {
    const auto sealed = rest.substr(0, kChunkSize + kTagSize);
    rest.remove_prefix(sealed.size());
    // With kChunkSize + 10 bytes of plaintext, the first turn leaves 26 bytes and is not last; the
    // second takes those 26 and is. A document cut at a chunk boundary has its final remaining
    // chunk opened with the last flag, which it was not sealed with, so it is refused.
    const bool last = rest.empty();
    const auto chunk = open(*key, chunk_nonce(index, last), sealed);
    if (!chunk) return Fail(last ? "last chunk refused" : "chunk refused");
    // Only an empty plaintext may end in an empty chunk. One of exactly kChunkSize bytes must be a
    // single full chunk marked last.
    if (last && chunk->empty() && index > 0) return Fail("empty last chunk");
    plaintext += *chunk;
    if (last) return plaintext;
  }
}

}  // namespace vk::age::testing
