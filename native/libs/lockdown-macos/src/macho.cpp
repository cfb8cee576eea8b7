/*
 * Reads Mach-O files held in memory and hashes their code pages. parse() splits a file into
 * slices, code_signature() finds the signature blobs of one slice, code_directory() decodes the
 * blob that lists the expected digests, and code_page_digests() computes the actual ones with the
 * digest type and page size found there. Slices, signatures and code directories are views into
 * the caller's bytes, which must outlive them. Offsets and sizes taken from the data go through
 * Reader, so that a read past the end becomes an error.
 */
#include "lockdown-macos/macho.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

namespace vk::lockdown_macos::macho {

namespace {

// The thin image magics are compared with a little-endian read, the universal and signature magics
// with a big-endian one. An image whose header is in the other byte order is therefore refused as
// not being Mach-O.
constexpr std::uint32_t kMhMagic = 0xfeedface;
constexpr std::uint32_t kMhMagic64 = 0xfeedfacf;
constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::uint32_t kFatMagic64 = 0xcafebabf;
constexpr std::uint32_t kLcCodeSignature = 0x1d;

constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr std::uint32_t kCmsWrapperMagic = 0xfade0b01;
constexpr std::uint32_t kCodeDirectorySlot = 0;
constexpr std::uint32_t kSignatureSlot = 0x10000;

// Code directory versions that add fields the digests depend on.
constexpr std::uint32_t kEarliestCodeDirectory = 0x20001;
// From this version on the directory has a scatter offset at byte 44; reading it in an older one
// would pick up unrelated bytes.
constexpr std::uint32_t kScatterVersion = 0x20100;
// From this version on there is a 64-bit code limit at byte 56.
constexpr std::uint32_t kCodeLimit64Version = 0x20300;

ReadError error(std::string message) { return ReadError{std::move(message)}; }

// Bounds-checked reads at offsets of one byte range; every read says what it wanted when the
// range is too short.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  Bytes bytes() const { return bytes_; }

  Result<std::uint32_t> u32be(std::size_t offset, const char* what) const {
    return integer<std::uint32_t>(offset, what, true);
  }
  Result<std::uint32_t> u32le(std::size_t offset, const char* what) const {
    return integer<std::uint32_t>(offset, what, false);
  }
  Result<std::uint64_t> u64be(std::size_t offset, const char* what) const {
    return integer<std::uint64_t>(offset, what, true);
  }
  Result<std::uint8_t> u8(std::size_t offset, const char* what) const {
    return integer<std::uint8_t>(offset, what, true);
  }

  Result<Bytes> range(std::uint64_t offset, std::uint64_t length, const char* what) const {
    // Compares by subtraction, because offset + length could wrap round in 64 bits and pass. The
    // first test makes sure that the subtraction itself cannot go below zero.
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return std::unexpected(error(fmt::format("{} ({} bytes at offset {}) lies outside the {} bytes available", what,
                                               length, offset, bytes_.size())));
    }
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  template <class T>
  Result<T> integer(std::size_t offset, const char* what, bool big_endian) const {
    auto field = range(offset, sizeof(T), what);
    if (!field) return std::unexpected(field.error());
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Takes the most significant byte first in either order. For the little-endian bytes cf fa
      // ed fe it starts at index 3 and builds 0xfeedfacf.
      const auto byte = std::to_integer<T>((*field)[big_endian ? i : sizeof(T) - 1 - i]);
      value = static_cast<T>((value << 8) | byte);
    }
    return value;
  }

  Bytes bytes_;
};

// Declares `name` with a copy of the value, or returns the error from the calling function. It
// expands to several statements, so an if around it needs braces.
#define VK_TRY(name, expression)                                     \
  auto name##_result = (expression);                                 \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  auto name = *name##_result

// Reads the header and load commands of one thin image.
Result<Slice> parse_thin(Bytes bytes) {
  const Reader image(bytes);
  VK_TRY(magic, image.u32le(0, "Mach-O magic"));
  if (magic != kMhMagic && magic != kMhMagic64) {
    return std::unexpected(error(fmt::format("not a Mach-O image (magic 0x{:08x})", magic)));
  }
  const bool is64 = magic == kMhMagic64;
  // The 64-bit header has one more 4-byte field at its end. The fields read below lie at the same
  // offsets in both forms, and the load commands follow directly after the header.
  const std::size_t header_size = is64 ? 32 : 28;
  VK_TRY(header, image.range(0, header_size, "Mach-O header"));
  (void)header;
  Slice slice;
  slice.bytes = bytes;
  VK_TRY(cpu_type, image.u32le(4, "CPU type"));
  VK_TRY(cpu_subtype, image.u32le(8, "CPU subtype"));
  VK_TRY(command_count, image.u32le(16, "load command count"));
  VK_TRY(commands_size, image.u32le(20, "load commands size"));
  slice.cpu_type = cpu_type;
  slice.cpu_subtype = cpu_subtype;
  VK_TRY(commands_bytes, image.range(header_size, commands_size, "load commands"));
  const Reader commands(commands_bytes);

  std::size_t offset = 0;
  // A huge command count does no harm to the running time: each command advances by at least 8
  // bytes, so the reads soon run past the commands area and fail.
  for (std::uint32_t i = 0; i < command_count; ++i) {
    VK_TRY(command, commands.u32le(offset, "load command"));
    VK_TRY(command_size, commands.u32le(offset + 4, "load command size"));
    // The type and size fields alone take 8 bytes. A smaller size, above all 0, would leave the
    // loop rereading the same bytes.
    if (command_size < 8 || command_size % 4 != 0) {
      return std::unexpected(error(fmt::format("load command {} has the invalid size {}", i, command_size)));
    }
    VK_TRY(body, commands.range(offset, command_size, "load command"));
    if (command == kLcCodeSignature) {
      // With two such commands it would be unclear which one bounds the code, as signature_offset
      // is also where hashing stops.
      if (slice.signature_offset) return std::unexpected(error("more than one LC_CODE_SIGNATURE command"));
      const Reader data(body);
      VK_TRY(data_offset, data.u32le(8, "code signature offset"));
      VK_TRY(data_size, data.u32le(12, "code signature size"));
      // Checked here so that a slice that has a signature_offset has its whole signature area
      // inside its bytes.
      VK_TRY(signature, image.range(data_offset, data_size, "code signature"));
      (void)signature;
      slice.signature_offset = data_offset;
      slice.signature_size = data_size;
    }
    offset += command_size;
  }
  return slice;
}

// The universal header is big-endian, while the thin images inside it are read as little-endian.
// After 8 bytes come the entries: with 20-byte entries the second one starts at 28, and two of
// them need 48 bytes in all. A count of 0 gives a file without slices.
Result<File> parse_universal(const Reader& file, bool is64) {
  VK_TRY(count, file.u32be(4, "universal slice count"));
  const std::size_t entry_size = is64 ? 32 : 20;
  // Each entry must fit in the file before any is read, so that a huge count fails at once.
  VK_TRY(entries, file.range(8, std::uint64_t{count} * entry_size, "universal slice table"));
  (void)entries;
  File result;
  result.universal = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 8 + i * entry_size;
    VK_TRY(cpu_type, file.u32be(entry, "slice CPU type"));
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    if (is64) {
      VK_TRY(offset64, file.u64be(entry + 8, "slice offset"));
      VK_TRY(size64, file.u64be(entry + 16, "slice size"));
      offset = offset64;
      size = size64;
    } else {
      VK_TRY(offset32, file.u32be(entry + 8, "slice offset"));
      VK_TRY(size32, file.u32be(entry + 12, "slice size"));
      offset = offset32;
      size = size32;
    }
    VK_TRY(bytes, file.range(offset, size, "slice"));
    // Only thin images are accepted here, so a universal file nested in a slice is an error.
    auto slice = parse_thin(bytes);
    if (!slice) return std::unexpected(error(fmt::format("slice {}: {}", i, slice.error().message)));
    // Callers choose a slice by the CPU type of its own header, so the type announced in the
    // universal table has to agree with it.
    if (slice->cpu_type != cpu_type) {
      return std::unexpected(error(fmt::format("slice {}: CPU type 0x{:x} differs from the universal header's 0x{:x}",
                                               i, slice->cpu_type, cpu_type)));
    }
    result.slices.push_back(*slice);
  }
  return result;
}

// The hash of each digest type, fetched once for the process.
const EVP_MD* digest_algorithm(DigestType type) {
  // The static makes the fetch happen once, also with several threads. The algorithms are kept
  // until the process ends, and an entry is null when OpenSSL does not offer that hash, which
  // code_page_digests() checks.
  static const auto fetched = [] {
    std::array<EVP_MD*, 3> all{EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr),
                               EVP_MD_fetch(nullptr, "SHA384", nullptr)};
    return all;
  }();
  switch (type) {
    case DigestType::sha1: return fetched[0];
    case DigestType::sha256:
    case DigestType::sha256_truncated: return fetched[1];
    case DigestType::sha384: return fetched[2];
  }
  return nullptr;
}

}  // namespace

Result<const Slice*> File::slice(std::size_t index) const {
  if (index >= slices.size()) {
    return std::unexpected(error(fmt::format("slice {} does not exist; the file has {}", index, slices.size())));
  }
  // Points into `slices`, so it is valid only while this File exists and its list is unchanged.
  return &slices[index];
}

Result<File> parse(Bytes bytes) {
  const Reader file(bytes);
  // Read as big-endian to recognise a universal file; any other value is left to parse_thin(),
  // which reads the same four bytes again as little-endian.
  VK_TRY(magic, file.u32be(0, "file magic"));
  if (magic == kFatMagic || magic == kFatMagic64) return parse_universal(file, magic == kFatMagic64);
  VK_TRY(slice, parse_thin(bytes));
  File result;
  result.slices.push_back(slice);
  return result;
}

// An empty optional means that the image has no signature command. A signature that is there but
// malformed is an error, so the two cases stay apart.
Result<std::optional<EmbeddedSignature>> code_signature(const Slice& slice) {
  if (!slice.signature_offset) return std::nullopt;
  const Reader whole(slice.bytes);
  VK_TRY(area, whole.range(*slice.signature_offset, slice.signature_size, "code signature"));
  const Reader blob(area);
  VK_TRY(magic, blob.u32be(0, "signature magic"));
  if (magic != kSuperBlobMagic) {
    return std::unexpected(error(fmt::format("code signature is not a super blob (magic 0x{:08x})", magic)));
  }
  VK_TRY(length, blob.u32be(4, "signature length"));
  VK_TRY(count, blob.u32be(8, "signature blob count"));
  // The area may be longer than the super blob, so everything after this is read within the super
  // blob's own length.
  VK_TRY(super_bytes, blob.range(0, length, "signature super blob"));
  const Reader super(super_bytes);
  // The index has 8 bytes per entry, starting at byte 12. Once it is known to fit, the 32-bit
  // offsets computed in the loop cannot overflow. Entry 1 has its type at 20 and its blob offset
  // at 24.
  VK_TRY(index, super.range(12, std::uint64_t{count} * 8, "signature blob index"));
  (void)index;

  EmbeddedSignature signature;
  for (std::uint32_t i = 0; i < count; ++i) {
    VK_TRY(type, super.u32be(12 + i * 8, "blob type"));
    VK_TRY(offset, super.u32be(16 + i * 8, "blob offset"));
    if (type != kCodeDirectorySlot && type != kSignatureSlot) continue;
    // Blob offsets count from the start of the super blob. The offset is widened before 4 is
    // added, so that a value near the 32-bit limit does not wrap.
    VK_TRY(blob_length, super.u32be(std::size_t{offset} + 4, "blob length"));
    // The length includes the blob's own 8-byte header of magic and length.
    if (blob_length < 8)
      return std::unexpected(error(fmt::format("blob {} has the invalid length {}", i, blob_length)));
    VK_TRY(bytes, super.range(offset, blob_length, "blob"));
    VK_TRY(blob_magic, super.u32be(offset, "blob magic"));
    if (type == kCodeDirectorySlot) {
      if (blob_magic != kCodeDirectoryMagic) {
        return std::unexpected(error(fmt::format("code directory slot holds magic 0x{:08x}", blob_magic)));
      }
      if (signature.code_directory) return std::unexpected(error("more than one code directory slot"));
      // Kept with its header, because the CMS signature covers the whole blob. The signature slot
      // below loses its 8 header bytes, since the CMS data starts after them.
      signature.code_directory = bytes;
    } else {
      if (blob_magic != kCmsWrapperMagic) {
        return std::unexpected(error(fmt::format("signature slot holds magic 0x{:08x}", blob_magic)));
      }
      if (signature.cms) return std::unexpected(error("more than one signature slot"));
      // Ad-hoc signatures may carry an empty wrapper: that is no CMS signature.
      if (bytes.size() > 8) signature.cms = bytes.subspan(8);
    }
  }
  return signature;
}

std::size_t digest_size(DigestType type) {
  switch (type) {
    case DigestType::sha1: return 20;
    case DigestType::sha256: return 32;
    // A SHA-256 digest of which only the first 20 of 32 bytes are kept.
    case DigestType::sha256_truncated: return 20;
    case DigestType::sha384: return 48;
  }
  return 0;
}

// The index must be below code_digest_count; it is not checked here. With 32-byte digests, index 2
// is the bytes 64 to 95.
Bytes CodeDirectory::code_digest(std::size_t index) const {
  const auto size = digest_size(digest_type);
  return code_digests.subspan(index * size, size);
}

Result<CodeDirectory> code_directory(Bytes blob) {
  const Reader cd(blob);
  VK_TRY(magic, cd.u32be(0, "code directory magic"));
  if (magic != kCodeDirectoryMagic) {
    return std::unexpected(error(fmt::format("not a code directory (magic 0x{:08x})", magic)));
  }
  VK_TRY(length, cd.u32be(4, "code directory length"));
  VK_TRY(body, cd.range(0, length, "code directory"));
  // Later reads are bounded by the directory's own length, not by the blob passed in.
  const Reader directory(body);
  CodeDirectory result;
  VK_TRY(version, directory.u32be(8, "code directory version"));
  if (version < kEarliestCodeDirectory) {
    return std::unexpected(error(fmt::format("code directory version 0x{:x} is not supported", version)));
  }
  result.version = version;
  VK_TRY(hash_offset, directory.u32be(16, "code directory hash offset"));
  VK_TRY(code_slots, directory.u32be(28, "code directory code slot count"));
  VK_TRY(code_limit, directory.u32be(32, "code directory code limit"));
  VK_TRY(hash_size, directory.u8(36, "code directory hash size"));
  VK_TRY(hash_type, directory.u8(37, "code directory hash type"));
  VK_TRY(page_shift, directory.u8(39, "code directory page size"));
  // The range check comes before the cast, so that digest_type holds one of the four values that
  // digest_size() and digest_algorithm() handle.
  if (hash_type < 1 || hash_type > 4) {
    return std::unexpected(error(fmt::format("code directory hash type {} is not supported", hash_type)));
  }
  result.digest_type = static_cast<DigestType>(hash_type);
  // The stored size must match the type, because code_digest() steps through the list by
  // digest_size() and would otherwise cut it in the wrong places.
  if (hash_size != digest_size(result.digest_type)) {
    return std::unexpected(
        error(fmt::format("code directory hash size {} does not fit hash type {}", hash_size, hash_type)));
  }
  // Pages larger than the code could ever be are as good as one page, but a shift this large is
  // no real signature.
  if (page_shift > 31)
    return std::unexpected(error(fmt::format("code directory page size 2^{} is too large", page_shift)));
  // The field holds a power of two: 12 means pages of 4096 bytes. 0 means that the code is not
  // divided and is hashed as one page.
  result.page_size = page_shift == 0 ? 0 : std::size_t{1} << page_shift;
  result.code_limit = code_limit;
  if (version >= kScatterVersion) {
    VK_TRY(scatter, directory.u32be(44, "code directory scatter offset"));
    if (scatter != 0) return std::unexpected(error("scattered code directories are not supported"));
  }
  if (version >= kCodeLimit64Version) {
    VK_TRY(code_limit64, directory.u64be(56, "code directory 64-bit code limit"));
    // A zero here leaves the 32-bit limit read above in force.
    if (code_limit64 != 0) result.code_limit = code_limit64;
  }
  // Multiplied in 64 bits, so a large slot count cannot wrap to a small length and slip through
  // the range check.
  VK_TRY(digests, directory.range(hash_offset, std::uint64_t{code_slots} * hash_size, "code digests"));
  result.code_digests = digests;
  result.code_digest_count = code_slots;
  return result;
}

Result<Digests> code_page_digests(const Slice& slice, DigestType type, std::size_t page_size) {
  const auto* algorithm = digest_algorithm(type);
  if (algorithm == nullptr) return std::unexpected(error("digest algorithm is not available"));
  // Hashing stops where the signature begins, since the signature cannot contain a digest of
  // itself. An unsigned slice is hashed to its end.
  const std::size_t code_end = slice.signature_offset.value_or(slice.bytes.size());
  if (code_end > slice.bytes.size()) return std::unexpected(error("code signature lies outside the slice"));
  const Bytes code = slice.bytes.first(code_end);
  // A page size of 0 makes the whole code one page. The minimum of 1 avoids a division by zero for
  // empty code, which then has no pages and no digests.
  const std::size_t page = page_size == 0 ? std::max<std::size_t>(code.size(), 1) : page_size;
  Digests digests;
  digests.size = digest_size(type);
  // Rounds up, so that a partial last page counts: 10000 bytes in pages of 4096 give (10000 +
  // 4095) / 4096 = 3.
  const std::size_t count = (code.size() + page - 1) / page;
  digests.bytes.resize(count * digests.size);

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> full{};
  for (std::size_t i = 0; i < count; ++i) {
    // The last page may be short and is hashed as it is, without padding: in the same example it
    // covers the 1808 bytes from 8192 on.
    const auto bytes = code.subspan(i * page, std::min(page, code.size() - i * page));
    unsigned int length = 0;
    // One context serves all pages, as each init starts it afresh. The length test guards the copy
    // below, which takes digests.size bytes from the hash.
    if (!context || EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), full.data(), &length) != 1 || length < digests.size) {
      return std::unexpected(error("hashing a code page failed"));
    }
    // Copies only the leading bytes that the digest type keeps, which is how a truncated SHA-256
    // comes about.
    std::copy_n(reinterpret_cast<const std::byte*>(full.data()), digests.size,
                digests.bytes.begin() + i * digests.size);
  }
  return digests;
}

}  // namespace vk::lockdown_macos::macho
