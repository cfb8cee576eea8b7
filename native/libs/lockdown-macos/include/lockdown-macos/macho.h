#pragma once

// Reads Mach-O files and their embedded code signatures from bytes in memory: thin and universal
// files, load commands, the signature super blob, code directories and the CMS blob. Every read is
// bounds-checked, so any byte sequence gives either a value or a ReadError, never undefined
// behaviour. Values borrow from the bytes they were read from.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::lockdown_macos::macho {

// Why bytes are not a Mach-O file, or a part of one cannot be read.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Result = std::expected<T, ReadError>;

using Bytes = std::span<const std::byte>;

inline constexpr std::uint32_t kCpuTypeX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuTypeArm64 = 0x0100000c;

// One architecture's Mach-O image: a whole thin file, or one slice of a universal file.
struct Slice {
  std::uint32_t cpu_type = 0;
  std::uint32_t cpu_subtype = 0;
  Bytes bytes;
  // Where the LC_CODE_SIGNATURE data lies in `bytes`; absent when the image has no such command.
  std::optional<std::size_t> signature_offset;
  std::size_t signature_size = 0;
};

struct File {
  bool universal = false;
  std::vector<Slice> slices;

  std::size_t slice_count() const { return slices.size(); }
  Result<const Slice*> slice(std::size_t index) const;
};

// A thin file (32- or 64-bit, little-endian) or a universal file (32- or 64-bit fat header)
// whose slices are thin images. Load commands are checked to lie inside their image, and an
// LC_CODE_SIGNATURE's data inside its slice.
Result<File> parse(Bytes bytes);

// The blobs of an embedded signature that verification uses. The code directory is the one in
// the code-directory slot, which the CMS signature signs.
struct EmbeddedSignature {
  std::optional<Bytes> code_directory;  // the whole blob, header included
  std::optional<Bytes> cms;             // the CMS wrapper's payload; absent when empty
};

// The slice's embedded signature; nothing when the slice has no LC_CODE_SIGNATURE.
Result<std::optional<EmbeddedSignature>> code_signature(const Slice& slice);

// Digest algorithms of code directories, by their number in the hash-type field.
enum class DigestType : std::uint8_t { sha1 = 1, sha256 = 2, sha256_truncated = 3, sha384 = 4 };

// How many bytes a digest of that type has: 20, 32, 20 (a SHA-256 cut short) and 48.
std::size_t digest_size(DigestType type);

// Digests of equal size, one after another.
struct Digests {
  std::size_t size = 0;
  std::vector<std::byte> bytes;

  std::size_t count() const { return size == 0 ? 0 : bytes.size() / size; }
  Bytes at(std::size_t index) const { return Bytes(bytes).subspan(index * size, size); }
};

struct CodeDirectory {
  std::uint32_t version = 0;
  DigestType digest_type = DigestType::sha256;
  // Bytes per code page; 0 when the code is hashed as one page.
  std::size_t page_size = 0;
  std::uint64_t code_limit = 0;
  // The code-page digests as the signer wrote them, `digest_size(digest_type)` bytes each.
  Bytes code_digests;
  std::size_t code_digest_count = 0;

  Bytes code_digest(std::size_t index) const;
};

Result<CodeDirectory> code_directory(Bytes blob);

// The digests of the slice's code pages: every page from the start of the slice up to its
// signature (the whole slice when it has none), the last page possibly short.
Result<Digests> code_page_digests(const Slice& slice, DigestType type, std::size_t page_size);

}  // namespace vk::lockdown_macos::macho
