// The Mach-O reader on images built in memory: what it reads from a well-formed signed image, and
// the error it gives for each kind of damage; the trust roots read from PEM text.
#include "lockdown-macos/macho.h"

#include <gtest/gtest.h>

#include <functional>

#include "lockdown-macos/code_signature.h"
#include "signing_fixtures.h"

namespace vk::lockdown_macos {
namespace {

using testing::ByteVector;

// Two pages of 4096 bytes, which is why the tests below expect two code digests.
constexpr std::size_t kCodeSize = 0x2000;
// Where the synthetic image keeps its parts (see synthetic_image): the signature follows the
// code, its super blob index holds the code directory and then the CMS blob.
constexpr std::size_t kSignature = kCodeSize;
// The super blob starts with 12 bytes of magic, length and count, and its two index entries take 8
// bytes each. The code directory therefore starts 28 bytes into the signature, at 0x201c.
constexpr std::size_t kDirectory = kSignature + 12 + 2 * 8;

// For the fields of the Mach-O header and its load commands, which are little-endian in this
// image: 0x1d is stored as 1d 00 00 00. The four bytes have to exist already, as the index isn't
// checked.
void put_le32(ByteVector& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}
// For the signature blobs and the universal header, which are big-endian whatever the CPU: 0x1d is
// stored as 00 00 00 1d.
void put_be32(ByteVector& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (24 - 8 * i));
}

ByteVector be_words(std::initializer_list<std::uint32_t> words) {
  ByteVector out(words.size() * 4);
  std::size_t at = 0;
  for (const auto word : words) put_be32(out, (at++) * 4, word);
  return out;
}

// Signed once and shared by the tests. The authority comes first because the signer is issued from
// it, and the image comes last because signing needs the signer. The result is const, so tests
// that damage it work on a copy.
const ByteVector& signed_image() {
  static const testing::TestAuthority authority("Reader Test Root");
  static const testing::Identity signer = authority.issue("Reader Test Signer");
  static const ByteVector image = testing::sign(testing::synthetic_image(kCodeSize), {.signer = &signer});
  return image;
}

// Reads the big-endian length that the super blob states about itself, since the signature's size
// isn't fixed. This can be less than the room the load command reserves, which is a multiple of
// 16, so the expected errors below keep the two apart.
std::size_t super_blob_size() {
  const auto& image = signed_image();
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | std::to_integer<std::size_t>(image[kSignature + 4 + i]);
  return size;
}

// A universal file whose slices are `images`, each at a 4 KiB boundary.
ByteVector universal(const std::vector<ByteVector>& images, std::vector<std::uint32_t> cpu_types = {}) {
  ByteVector out = be_words({0xcafebabe, static_cast<std::uint32_t>(images.size())});
  // The first slice starts one page in, which leaves room for the table: 8 bytes of header and 20
  // for each entry, so up to 204 slices fit.
  std::size_t offset = 0x1000;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A slice without a given type is entered as x86-64, whatever its own header says. The damage
    // test uses this freedom to make the two disagree.
    const auto cpu = i < cpu_types.size() ? cpu_types[i] : macho::kCpuTypeX86_64;
    // One table entry: CPU type, subtype, offset, size, and the alignment as a power of two, 2^12
    // = 4096.
    const auto entry = be_words(
        {cpu, 3, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(images[i].size()), 12});
    out.insert(out.end(), entry.begin(), entry.end());
    offsets.push_back(offset);
    // Rounds the end up to the next boundary: 0x2345 bytes at 0x1000 end at 0x3345, and the next
    // slice starts at 0x4000.
    offset = (offset + images[i].size() + 0xfff) / 0x1000 * 0x1000;
  }
  // A second pass, because the table has to be complete before the first slice's bytes follow it.
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Fills the gap up to the slice with zeros. Offsets lie at or beyond the end of what is
    // written so far, so this doesn't cut anything off.
    out.resize(offsets[i]);
    out.insert(out.end(), images[i].begin(), images[i].end());
  }
  return out;
}

// Every reader step that verification takes, on the x86-64 slice; the first error's text.
std::expected<macho::CodeDirectory, std::string> read_all(const ByteVector& bytes) {
  auto file = macho::parse(bytes);
  if (!file) return std::unexpected(file.error().message);
  auto slice = file->slice(0);
  if (!slice) return std::unexpected(slice.error().message);
  auto signature = macho::code_signature(**slice);
  if (!signature) return std::unexpected(signature.error().message);
  // An image without a signature is not an error for the reader; it gives an empty optional. Here
  // it counts as a failure, so that a damaged image can't end up as a read that succeeded.
  if (!*signature || !(*signature)->code_directory) return std::unexpected(std::string("no code directory"));
  auto directory = macho::code_directory(*(*signature)->code_directory);
  if (!directory) return std::unexpected(directory.error().message);
  return *directory;
}

TEST(MachOReader, ReadsASignedImage) {
  const auto& image = signed_image();
  const auto file = macho::parse(image);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_FALSE(file->universal);
  ASSERT_EQ(file->slice_count(), 1u);
  const auto& slice = file->slices[0];
  EXPECT_EQ(slice.cpu_type, macho::kCpuTypeX86_64);
  // The signature follows the code directly, so its offset is also the size of the code that gets
  // hashed.
  EXPECT_EQ(slice.signature_offset, kCodeSize);
  EXPECT_EQ(slice.signature_size % 16, 0u);
  const auto signature = macho::code_signature(slice);
  ASSERT_TRUE(signature && *signature);
  ASSERT_TRUE((*signature)->code_directory && (*signature)->cms);
  // Compares addresses, not contents: the reader hands out views into the image and copies
  // nothing, so the image has to outlive them.
  EXPECT_EQ((*signature)->code_directory->data(), image.data() + kDirectory);

  const auto directory = macho::code_directory(*(*signature)->code_directory);
  ASSERT_TRUE(directory) << directory.error().message;
  EXPECT_EQ(directory->digest_type, macho::DigestType::sha256);
  EXPECT_EQ(directory->page_size, 4096u);
  EXPECT_EQ(directory->code_limit, kCodeSize);
  EXPECT_EQ(directory->code_digest_count, 2u);
  const auto digests = macho::code_page_digests(slice, directory->digest_type, directory->page_size);
  ASSERT_TRUE(digests);
  ASSERT_EQ(digests->count(), 2u);
  // The digest computed from the second page has to equal the one the signer stored, which ties
  // the reader's paging to the signature's.
  EXPECT_TRUE(std::ranges::equal(digests->at(1), directory->code_digest(1)));

  const auto fat = macho::parse(universal({image, image}, {macho::kCpuTypeX86_64, macho::kCpuTypeX86_64}));
  ASSERT_TRUE(fat) << fat.error().message;
  EXPECT_TRUE(fat->universal);
  EXPECT_EQ(fat->slice_count(), 2u);
  // Slices count from 0, so 2 is the first index past the end and must give an error value instead
  // of reading on.
  EXPECT_EQ(fat->slice(2).error().message, "slice 2 does not exist; the file has 2");
}

TEST(MachOReader, PageDigestCounts) {
  struct Case {
    std::size_t code_size;
    std::size_t page_size;
    std::size_t pages;
  };
  // Pages are rounded up: 4097 bytes take two pages of 4096, and 40000 bytes take three of 16384.
  // A page size of 0 makes the whole code one page, and no code gives no pages in either mode.
  const std::vector<Case> cases = {
      {0, 4096, 0}, {1, 4096, 1}, {4096, 4096, 1}, {4097, 4096, 2}, {4097, 0, 1}, {0, 0, 0}, {40000, 16384, 3},
  };
  for (const auto& c : cases) {
    // The 16 bytes after the code stand for the signature and must not be hashed. With 4096 bytes
    // of code the buffer holds 4112, yet one page is expected.
    ByteVector bytes(c.code_size + 16);
    macho::Slice slice{.bytes = bytes, .signature_offset = c.code_size, .signature_size = 16};
    for (const auto type : {macho::DigestType::sha1, macho::DigestType::sha256_truncated, macho::DigestType::sha384}) {
      const auto digests = macho::code_page_digests(slice, type, c.page_size);
      ASSERT_TRUE(digests);
      EXPECT_EQ(digests->count(), c.pages) << c.code_size << " bytes in pages of " << c.page_size;
      EXPECT_EQ(digests->size, macho::digest_size(type));
    }
  }
  // A SHA-256 cut short is the first 20 bytes of the full one.
  ByteVector page(100, std::byte{7});
  // A page size of 0 hashes the code in one go, so there is a single digest, at index 0, in both
  // results.
  const macho::Slice slice{.bytes = page};
  const auto full = macho::code_page_digests(slice, macho::DigestType::sha256, 0);
  const auto truncated = macho::code_page_digests(slice, macho::DigestType::sha256_truncated, 0);
  EXPECT_TRUE(std::ranges::equal(full->at(0).first(20), truncated->at(0)));
}

TEST(MachOReader, DamageIsAnErrorValue) {
  struct Case {
    const char* name;
    std::function<ByteVector()> bytes;
    std::string error;
  };
  // Makes a generator that damages a fresh copy of the signed image. The patch is stored by value,
  // because the generator runs in the loop below, long after the lambda passed in here is gone.
  const auto patched = [](std::function<void(ByteVector&)> patch) {
    return [patch] {
      ByteVector bytes = signed_image();
      patch(bytes);
      return bytes;
    };
  };
  // Offsets used by the patches: the header takes 32 bytes, with the command count at 16 and their
  // total size, 88, at 20. The first command spans 72 bytes from 32, its size at 36. The signature
  // command follows at 104, with its size at 108 and the signature's offset and size at 112 and
  // 116. Blob fields are addressed from `kSignature` and `kDirectory`.
  const std::vector<Case> cases = {
      {"empty", [] { return ByteVector{}; }, "file magic (4 bytes at offset 0) lies outside the 0 bytes available"},
      {"text",
       [] {
         // Five bytes are enough for a magic, so the text gets past the length check and fails on
         // its value: "hell" read little-endian is 0x6c6c6568.
         return ByteVector{std::byte{'h'}, std::byte{'e'}, std::byte{'l'}, std::byte{'l'}, std::byte{'o'}};
       },
       "not a Mach-O image (magic 0x6c6c6568)"},
      {"header cut short", [] { return ByteVector(signed_image().begin(), signed_image().begin() + 20); },
       "Mach-O header (32 bytes at offset 0) lies outside the 20 bytes available"},
      {"load commands beyond the file", patched([](auto& b) { put_le32(b, 20, 0x7fffffff); }),
       "load commands (2147483647 bytes at offset 32) lies outside the " + std::to_string(signed_image().size()) +
           " bytes available"},
      {"more commands than their size holds", patched([](auto& b) { put_le32(b, 16, 3); }),
       "load command (4 bytes at offset 88) lies outside the 88 bytes available"},
      {"command of size zero", patched([](auto& b) { put_le32(b, 36, 0); }), "load command 0 has the invalid size 0"},
      {"command beyond the commands", patched([](auto& b) { put_le32(b, 108, 24); }),
       "load command (24 bytes at offset 72) lies outside the 88 bytes available"},
      {"two code signatures", patched([](auto& b) {
         // Turns the first command into a second LC_CODE_SIGNATURE. Its offset 0 and size 16, set
         // next, lie within the file, so the duplicate is what gets reported and not a bad range.
         put_le32(b, 32, 0x1d);
         put_le32(b, 40, 0);
         put_le32(b, 44, 16);
       }),
       "more than one LC_CODE_SIGNATURE command"},
      {"signature beyond the file", patched([](auto& b) { put_le32(b, 116, 0x10000000); }),
       "code signature (268435456 bytes at offset 8192) lies outside the " + std::to_string(signed_image().size()) +
           " bytes available"},
      {"signature not a super blob", patched([](auto& b) { put_be32(b, kSignature, 0xfade0c01); }),
       "code signature is not a super blob (magic 0xfade0c01)"},
      {"super blob longer than its room", patched([](auto& b) { put_be32(b, kSignature + 4, 0x7fffffff); }),
       "signature super blob (2147483647 bytes at offset 0) lies outside the " +
           std::to_string(signed_image().size() - kSignature) + " bytes available"},
      {"blob index beyond the super blob", patched([](auto& b) { put_be32(b, kSignature + 8, 0x20000000); }),
       "signature blob index (4294967296 bytes at offset 12) lies outside the " + std::to_string(super_blob_size()) +
           " bytes available"},
      {"blob shorter than its header", patched([](auto& b) { put_be32(b, kDirectory + 4, 4); }),
       "blob 0 has the invalid length 4"},
      {"blob offset beyond the super blob", patched([](auto& b) { put_be32(b, kSignature + 16, 0xfffffff0); }),
       "blob length (4 bytes at offset 4294967284) lies outside the " + std::to_string(super_blob_size()) +
           " bytes available"},
      {"code directory slot holds another blob", patched([](auto& b) { put_be32(b, kDirectory, 0xfade0c01); }),
       "code directory slot holds magic 0xfade0c01"},
      {"two code directories", patched([](auto& b) { put_be32(b, kSignature + 20, 0); }),
       "code directory slot holds magic 0xfade0b01"},
      {"old code directory", patched([](auto& b) { put_be32(b, kDirectory + 8, 0x20000); }),
       "code directory version 0x20000 is not supported"},
      {"unknown hash type", patched([](auto& b) { b[kDirectory + 37] = std::byte{5}; }),
       "code directory hash type 5 is not supported"},
      {"hash size of another type", patched([](auto& b) { b[kDirectory + 36] = std::byte{20}; }),
       "code directory hash size 20 does not fit hash type 2"},
      {"huge pages", patched([](auto& b) { b[kDirectory + 39] = std::byte{64}; }),
       "code directory page size 2^64 is too large"},
      {"scattered", patched([](auto& b) { put_be32(b, kDirectory + 44, 1); }),
       "scattered code directories are not supported"},
      {"digests beyond the directory", patched([](auto& b) { put_be32(b, kDirectory + 28, 1000); }),
       "code digests (32000 bytes at offset 109) lies outside the 173 bytes available"},
      {"universal slice beyond the file",
       [] {
         // Seven words make 28 bytes, while the entry claims 4096 bytes from offset 64.
         return be_words({0xcafebabe, 1, macho::kCpuTypeX86_64, 3, 64, 4096, 12});
       },
       "slice (4096 bytes at offset 64) lies outside the 28 bytes available"},
      {"universal table beyond the file",
       [] {
         // 0x10000000 entries of 20 bytes are 5368709120 bytes, more than 32 bits hold, so the
         // size has to be computed wider. The blob index case above shows why: 0x20000000 entries
         // of 8 bytes are 2^32, which would wrap to 0 and appear to fit.
         return be_words({0xcafebabe, 0x10000000});
       },
       "universal slice table (5368709120 bytes at offset 8) lies outside the 8 bytes available"},
      {"universal 64-bit table beyond the file",
       [] {
         // This magic announces entries with 64-bit offsets, which take 32 bytes instead of 20,
         // hence 64 bytes for two.
         return be_words({0xcafebabf, 2});
       },
       "universal slice table (64 bytes at offset 8) lies outside the 8 bytes available"},
      {"universal slice of another CPU", [] { return universal({signed_image()}, {macho::kCpuTypeArm64}); },
       "slice 0: CPU type 0x1000007 differs from the universal header's 0x100000c"},
      {"universal inside universal", [] { return universal({universal({signed_image()})}); },
       "slice 0: not a Mach-O image (magic 0xbebafeca)"},
      {"universal without slices",
       [] {
         // A table without entries parses; the error comes from asking for slice 0, so callers
         // can't assume that a parsed file has one.
         return be_words({0xcafebabe, 0});
       },
       "slice 0 does not exist; the file has 0"},
  };
  for (const auto& c : cases) {
    const auto read = read_all(c.bytes());
    ASSERT_FALSE(read) << c.name;
    // Comparing the full text pins down which check fired and with which numbers, so a change in
    // the order of the reader's checks shows up here too.
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(CodeSignatureTrust, ReadsPemCertificates) {
  const testing::TestAuthority first("First Root");
  const testing::TestAuthority second("Second Root");
  // Several certificates may simply follow one another in the text.
  const auto both = CodeSignatureTrust::from_pem(first.root_pem() + second.root_pem());
  ASSERT_TRUE(both) << both.error();
  EXPECT_FALSE(both->empty());
  // A default-constructed trust holds no roots; it doesn't fall back on any others.
  EXPECT_TRUE(CodeSignatureTrust().empty());

  struct Case {
    std::string pem;
    std::string error;
  };
  // Text outside the certificate blocks is skipped, but finding no block at all is an error.
  // "AAAA" decodes to three zero bytes, which is no certificate. The number in the message counts
  // from 1, and one bad block fails the whole text even after a good one.
  const std::vector<Case> cases = {
      {"", "no certificate found"},
      {"just text\n", "no certificate found"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "certificate 1 does not parse"},
      {first.root_pem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "certificate 2 does not parse"},
  };
  for (const auto& c : cases) {
    const auto read = CodeSignatureTrust::from_pem(c.pem);
    ASSERT_FALSE(read) << c.pem;
    EXPECT_EQ(read.error(), c.error) << c.pem;
  }
  // An unreadable file gets an error of its own that names the path, distinct from a file that was
  // read but holds no certificate.
  EXPECT_EQ(CodeSignatureTrust::from_pem_file("/nonexistent/roots.pem").error(), "cannot read /nonexistent/roots.pem");
}

}  // namespace
}  // namespace vk::lockdown_macos
