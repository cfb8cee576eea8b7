// Verification of minisign signatures with libsodium. A public key file is an untrusted comment
// line and the base64 of "Ed", an 8-byte key id and the Ed25519 key. A signature file is an
// untrusted comment line, the base64 of the algorithm ("Ed": the message itself is signed, "ED":
// its BLAKE2b-512 hash), the key id and the signature, a trusted comment line, and the base64 of
// the global signature over the signature and the trusted comment.

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "shell/updater.h"

namespace vk::shell {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// The bytes of strict base64 text (padding required, nothing else around it).
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a key or signature file; a final line break (and a carriage return before any
// line break) is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// Key ids as minisign prints them: the little-endian number in upper-case hex.
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<PublicKey, Error> read_public_key(std::string_view encoded) {
  const auto invalid = std::unexpected(
      Error{ErrorCode::UpdaterSettings, "the public key is not a minisign public key"});
  const auto file = decode_base64(encoded);
  if (!file) return invalid;
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return invalid;
  const auto key = decode_base64(lines[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed")) return invalid;
  PublicKey out;
  copy_to(out.key_id, std::string_view(*key).substr(2));
  copy_to(out.key, std::string_view(*key).substr(2 + kKeyIdBytes));
  return out;
}

std::expected<Signature, Error> read_signature(std::string_view encoded) {
  const auto invalid = std::unexpected(Error{ErrorCode::SignatureInvalid, "the signature is not a minisign signature"});
  const auto file = decode_base64(encoded);
  if (!file) return invalid;
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return invalid;
  const auto signature = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return invalid;
  Signature out;
  if (signature->starts_with("ED")) {
    out.prehashed = true;
  } else if (!signature->starts_with("Ed")) {
    return std::unexpected(Error{ErrorCode::SignatureInvalid, "unknown signature algorithm"});
  }
  copy_to(out.key_id, std::string_view(*signature).substr(2));
  copy_to(out.signature, std::string_view(*signature).substr(2 + kKeyIdBytes));
  out.trusted_comment = lines[2].substr(kTrusted.size());
  copy_to(out.global_signature, *global);
  return out;
}

// The value of the one "version:" field of a trusted comment (fields apart by tabs or spaces).
std::optional<std::string_view> named_version(std::string_view comment) {
  std::optional<std::string_view> found;
  for (std::size_t start = 0; start <= comment.size();) {
    std::size_t end = comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view field = comment.substr(start, end - start);
    if (field.starts_with("version:")) {
      if (found) return std::nullopt;
      found = field.substr(8);
    }
    start = end + 1;
  }
  return found;
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// What a signature is checked against: the message's BLAKE2b-512 hash (prehashed signatures) and
// a check of the whole message (legacy ones).
struct Signed {
  std::function<Hash()> hash;
  std::function<int(const Signature&, const PublicKey&)> verify_whole;
};

int verify_bytes(const Signature& signature, const PublicKey& key, const unsigned char* message, std::size_t size) {
  return crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data());
}

std::expected<void, Error> verify(const Signed& message, std::string_view signature_text, std::string_view pubkey,
                                  std::string_view version) {
  if (sodium_init() < 0) return std::unexpected(Error{ErrorCode::SignatureInvalid, "libsodium is unusable"});
  const auto key = read_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  const auto signature = read_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (signature->key_id != key->key_id)
    return std::unexpected(
        Error{ErrorCode::SignatureInvalid, fmt::format("the package was signed with key {}, not with key {}",
                                                       key_id_text(signature->key_id), key_id_text(key->key_id))});

  int verified = -1;
  if (signature->prehashed) {
    const Hash hash = message.hash();
    verified = verify_bytes(*signature, *key, hash.data(), hash.size());
  } else {
    verified = message.verify_whole(*signature, *key);
  }
  if (verified != 0)
    return std::unexpected(Error{ErrorCode::SignatureInvalid, "the signature does not match the package"});

  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key->key.data()) != 0)
    return std::unexpected(Error{ErrorCode::SignatureInvalid, "the trusted comment's signature does not match"});

  const auto named = named_version(signature->trusted_comment);
  if (!named) return std::unexpected(Error{ErrorCode::SignatureInvalid, "the trusted comment names no single version"});
  if (*named != version)
    return std::unexpected(Error{ErrorCode::SignatureInvalid,
                                 fmt::format("the package is signed as version {}, not {}", *named, version)});
  return {};
}

}  // namespace

std::expected<void, Error> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                            std::string_view pubkey, std::string_view version) {
  const Signed whole{
      .hash =
          [&] {
            Hash hash;
            crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
            return hash;
          },
      .verify_whole = [&](const Signature& sig,
                          const PublicKey& key) { return verify_bytes(sig, key, message.data(), message.size()); },
  };
  return verify(whole, signature, pubkey, version);
}

std::expected<void, Error> verify_signature(const Package& package, std::string_view signature, std::string_view pubkey,
                                            std::string_view version) {
  const Signed stored{
      .hash = [&] { return package.hash(); },
      // Mapped rather than read, so that the package is not copied into memory.
      .verify_whole =
          [&](const Signature& sig, const PublicKey& key) {
            if (package.size() == 0) return verify_bytes(sig, key, nullptr, 0);
            const auto size = static_cast<std::size_t>(package.size());
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, package.fd(), 0);
            if (mapped == MAP_FAILED) return -1;
            const int verified = verify_bytes(sig, key, static_cast<const unsigned char*>(mapped), size);
            ::munmap(mapped, size);
            return verified;
          },
  };
  return verify(stored, signature, pubkey, version);
}

}  // namespace vk::shell
