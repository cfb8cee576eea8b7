/*
 * Produces signed Mach-O images for tests, from compiled programs or from a bare synthetic image.
 * Signing finds the signature and __LINKEDIT commands, cuts the image where its signature begins
 * and corrects the recorded sizes; only then does it hash the pages into a code directory and wrap
 * that in a CMS signature. TestAuthority provides the root and leaf certificates that the options
 * hand to the signer. Other options leave out or damage single parts, so that tests can present
 * faulty signatures. Errors surface as exceptions from check(), while an absent tool is reported
 * as a return value.
 */
#include "signing_fixtures.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "runtime/process.h"

namespace vk::lockdown_macos::testing {

namespace {

constexpr std::uint32_t kLcSegment = 0x1;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcCodeSignature = 0x1d;
// Room kept for the CMS blob, so that the image's size is known before its pages are hashed.
constexpr std::size_t kCmsRoom = 8192;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test signer: " + what);
}

// Reads the highest byte first and shifts it up, so the bytes cf fa ed fe give 0xfeedfacf. A read
// past the end throws, which also stops a walk over damaged load commands.
std::uint32_t get_le32(const ByteVector& bytes, std::size_t offset) {
  check(offset + 4 <= bytes.size(), "image too short");
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
  return value;
}

// Overwrites in place without growing the buffer, so offset plus width must lie within it. Bits of
// the value above the width are dropped.
void put_le(ByteVector& bytes, std::size_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// The signature blobs store numbers with the high byte first, unlike the image's header: 0x20400
// is written as 00 02 04 00.
void append_be32(ByteVector& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(value >> shift));
}

std::unique_ptr<EVP_PKEY, KeyFree> new_key() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context lets a value such as "hash" be computed from the certificate itself, so its public
  // key must be set before extensions are added.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for `subject_key`, signed by `issuer` (itself when absent).
std::unique_ptr<X509, CertificateFree> certificate(const std::string& name, EVP_PKEY* subject_key,
                                                   const Identity* issuer, bool authority) {
  // Counts up across all certificates, because a CMS signature normally names its signer by issuer
  // and serial number, and two leaves of one root must differ.
  static long serial = 1;
  std::unique_ptr<X509, CertificateFree> cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // A self-signed certificate copies its own subject, so the name has to be filled in before this
  // line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->certificate.get()) : subject);
  X509_set_pubkey(cert.get(), subject_key);
  X509* issuer_cert = issuer ? issuer->certificate.get() : cert.get();
  if (authority) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "codeSigning");
  }
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : subject_key;
  check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "certificate signing failed");
  return cert;
}

// Throws both when the program cannot be started and when it ends with a failure; in the second
// case the message carries its error output.
void run(const std::vector<std::string>& argv) {
  const auto result = runtime::run(runtime::Command{.argv = argv});
  check(result.has_value(), "cannot run " + argv.front());
  check(result->status.success(), argv.front() + " failed: " + result->err);
}

// The code directory over the image's pages, `image` ending where the signature will begin.
ByteVector code_directory(const ByteVector& image, const SignOptions& options) {
  const std::string identifier = "com.vornekal.fixture";
  const std::size_t hash_size = macho::digest_size(options.digest);
  const std::size_t header = 88;
  // The digests follow the fixed header and the identifier with its closing zero: 88 + 20 + 1 =
  // 109.
  const std::size_t hash_offset = header + identifier.size() + 1;

  macho::Slice whole;
  whole.bytes = image;
  // A shift of 0 means that the whole image is hashed as one page; a shift of 12 gives pages of
  // 4096 bytes.
  const std::size_t page_size = options.page_shift == 0 ? 0 : std::size_t{1} << options.page_shift;
  const auto digests = macho::code_page_digests(whole, options.digest, page_size);
  check(digests.has_value(), "hashing failed");

  ByteVector cd;
  append_be32(cd, 0xfade0c02);
  // The extra slot belongs to no page. Its digest is never computed and stays zero through the
  // last resize.
  const std::size_t slots = digests->count() + (options.extra_code_digest ? 1 : 0);
  append_be32(cd, static_cast<std::uint32_t>(hash_offset + slots * hash_size));
  append_be32(cd, 0x20400);
  append_be32(cd, options.signer ? 0 : 0x2);  // the ad-hoc flag
  append_be32(cd, static_cast<std::uint32_t>(hash_offset));
  append_be32(cd, static_cast<std::uint32_t>(header));
  append_be32(cd, 0);  // no hashes of the other blobs
  append_be32(cd, static_cast<std::uint32_t>(slots));
  // The code limit is the image's size, so the caller must already have cut off the old signature.
  append_be32(cd, static_cast<std::uint32_t>(image.size()));
  cd.push_back(static_cast<std::byte>(hash_size));
  cd.push_back(static_cast<std::byte>(options.digest));
  cd.push_back(std::byte{0});
  cd.push_back(static_cast<std::byte>(options.page_shift));
  // Nine 32-bit numbers and four single bytes make 40 bytes so far; the remaining 48 of the header
  // become zero.
  cd.resize(header);  // spare, scatter, team, 64-bit limit and executable segment: all zero
  for (const char c : identifier) cd.push_back(static_cast<std::byte>(c));
  cd.push_back(std::byte{0});
  cd.insert(cd.end(), digests->bytes.begin(), digests->bytes.end());
  cd.resize(hash_offset + slots * hash_size);
  return cd;
}

ByteVector cms_signature(const ByteVector& content, const SignOptions& options) {
  // The stack only borrows the certificates: sk_X509_free at the end releases the stack and leaves
  // them to their owners.
  STACK_OF(X509)* carried = sk_X509_new_null();
  for (const X509* certificate : options.chain) sk_X509_push(carried, const_cast<X509*>(certificate));
  // CMS_sign adds the signer's certificate only when it signs, so a structure without signers has
  // to be given it by hand.
  if (options.no_signers && options.signer) sk_X509_push(carried, options.signer->certificate.get());
  BIO* input = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // Detached leaves the content out of the structure, since it is already in the image as the code
  // directory. Binary stops OpenSSL from converting line ends, which would change the signed
  // bytes.
  unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  if (!options.carry_signer_certificate) flags |= CMS_NOCERTS;
  if (!options.signed_attributes) flags |= CMS_NOATTR;
  // A structure that carries certificates only is complete without any content to sign.
  if (options.no_signers) flags |= CMS_PARTIAL;
  CMS_ContentInfo* cms = options.no_signers ? CMS_sign(nullptr, nullptr, carried, nullptr, flags)
                                            : CMS_sign(options.signer->certificate.get(), options.signer->key.get(),
                                                       carried, input, flags);
  check(cms != nullptr, "CMS signing failed");
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &der);
  check(length > 0, "CMS encoding failed");
  ByteVector out(reinterpret_cast<std::byte*>(der), reinterpret_cast<std::byte*>(der) + length);
  // The signature value is the last field of the last signer: its final byte is part of it.
  if (options.corrupt_signature) out.back() ^= std::byte{0x01};
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(input);
  sk_X509_free(carried);
  return out;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& name) {
  root_.key = new_key();
  root_.certificate = certificate(name, root_.key.get(), nullptr, true);
}

// The leaf owns its key and certificate and keeps no pointer to the root, so it can outlive the
// authority.
Identity TestAuthority::issue(const std::string& name) const {
  Identity leaf;
  leaf.key = new_key();
  leaf.certificate = certificate(name, leaf.key.get(), &root_, false);
  return leaf;
}

std::string TestAuthority::root_pem() const {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, root_.certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The data belongs to the BIO and has no closing zero, so it is copied by length before the BIO
  // is freed.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(out);
  return pem;
}

// Names the first tool that cannot be started or fails on --version; an empty result means that
// all three work.
std::optional<std::string> missing_tool() {
  for (const char* tool : {"clang-14", "ld64.lld-14", "llvm-lipo-14"}) {
    const auto found = runtime::run(runtime::Command{.argv = {tool, "--version"}});
    if (!found || !found->status.success()) return tool;
  }
  return std::nullopt;
}

void build_program(const std::filesystem::path& out, const std::string& arch, const std::string& source, bool adhoc) {
  const auto c_file = out.string() + ".c";
  const auto object = out.string() + ".o";
  std::ofstream(c_file) << source;
  // arm64_32 needs the watchOS target and platform. Its pointers have 32 bits, so it yields the
  // image kind that takes the 32-bit branch in sign().
  const bool watch = arch == "arm64_32";
  const std::string target = watch ? "arm64_32-apple-watchos7" : arch + "-apple-macos11";
  run({"clang-14", "--target=" + target, "-O1", "-c", c_file, "-o", object});
  std::vector<std::string> link = {"ld64.lld-14",
                                   "-arch",
                                   arch,
                                   "-platform_version",
                                   watch ? "watchos" : "macos",
                                   watch ? "7.0" : "11.0",
                                   watch ? "7.0" : "11.0",
                                   "-o",
                                   out.string(),
                                   object};
  // With this flag the linker writes the LC_CODE_SIGNATURE command that sign() needs to find.
  if (adhoc) link.push_back("-adhoc_codesign");
  run(link);
}

// Signing has to happen on the thin files before they are joined, because sign() refuses anything
// but a thin image.
void make_universal(const std::filesystem::path& out, const std::vector<std::filesystem::path>& thin) {
  std::vector<std::string> argv = {"llvm-lipo-14", "-create"};
  for (const auto& file : thin) argv.push_back(file.string());
  argv.insert(argv.end(), {"-output", out.string()});
  run(argv);
}

ByteVector sign(ByteVector image, const SignOptions& options) {
  const std::uint32_t magic = get_le32(image, 0);
  check(magic == 0xfeedfacf || magic == 0xfeedface, "not a thin Mach-O image");
  const bool is64 = magic == 0xfeedfacf;
  const std::uint32_t commands = get_le32(image, 16);
  // The 64-bit header has one more 4-byte field than the 32-bit one, so the load commands start
  // later.
  std::size_t offset = is64 ? 32 : 28;
  std::optional<std::size_t> signature_command;
  std::optional<std::size_t> linkedit;
  for (std::uint32_t i = 0; i < commands; ++i) {
    const auto command = get_le32(image, offset);
    if (command == kLcCodeSignature) signature_command = offset;
    // Comparing 11 bytes includes the closing zero, so a longer segment name with the same
    // beginning does not match.
    if ((command == kLcSegment64 || command == kLcSegment) &&
        std::memcmp(image.data() + offset + 8, "__LINKEDIT", 11) == 0) {
      linkedit = offset;
    }
    offset += get_le32(image, offset + 4);
  }
  check(signature_command && linkedit, "image has no LC_CODE_SIGNATURE or __LINKEDIT");
  const std::uint32_t code_limit = get_le32(image, *signature_command + 8);
  // Drops the old signature and everything after it; the new one starts at exactly this offset.
  image.resize(code_limit);

  // The sizes that the header records must be final before its page is hashed.
  const std::size_t hash_size = macho::digest_size(options.digest);
  // Rounds up, so a partly filled last page gets a digest: a limit of 5000 with shift 12 gives
  // (5000 + 4095) >> 12 = 2 pages.
  const std::size_t pages = (options.page_shift == 0
                                 ? 1
                                 : (code_limit + (1u << options.page_shift) - 1) >> options.page_shift) +
                            (options.extra_code_digest ? 1 : 0);
  // Predicts the size that code_directory() will produce, 109 + 2 * 32 = 173 for two 32-byte
  // digests. A change to its layout must be repeated here, or the check below throws.
  const std::size_t directory_size = 88 + std::strlen("com.vornekal.fixture") + 1 + pages * hash_size;
  const bool with_cms = options.signer != nullptr || options.no_signers;
  const int blobs = int{options.code_directory} + int{with_cms};
  std::size_t super_size = 12 + 8 * blobs + (options.code_directory ? directory_size : 0) +
                           (with_cms ? 8 + kCmsRoom : 0);
  // Rounds up to a multiple of 16. With both blobs and a directory of 173 bytes the super blob
  // takes 12 + 16 + 173 + 8200 = 8401 bytes, so 8416 are reserved.
  const std::size_t signature_size = (super_size + 15) / 16 * 16;
  put_le(image, *signature_command + 12, signature_size, 4);
  if (is64) {
    // The segment must reach to the end of the new signature, so its size is that end minus the
    // segment's own file offset.
    const std::uint64_t filesize = code_limit + signature_size - get_le32(image, *linkedit + 40);
    put_le(image, *linkedit + 32, filesize, 8);
    put_le(image, *linkedit + 48, filesize, 8);
  } else {
    const std::uint32_t filesize = code_limit + static_cast<std::uint32_t>(signature_size) -
                                   get_le32(image, *linkedit + 32);
    put_le(image, *linkedit + 28, filesize, 4);
    put_le(image, *linkedit + 36, filesize, 4);
  }

  // Built even when it is left out of the image, because the CMS signature may still need it as
  // content.
  const ByteVector directory = code_directory(image, options);
  check(directory.size() == directory_size, "code directory size");
  ByteVector super;
  append_be32(super, 0xfade0cc0);
  append_be32(super, static_cast<std::uint32_t>(super_size));
  append_be32(super, static_cast<std::uint32_t>(blobs));
  // Offsets count from the start of the super blob. With two blobs the first one begins at 12 + 8
  // * 2 = 28, and a directory of 173 bytes puts the next at 201.
  std::size_t next_blob = 12 + 8 * blobs;
  if (options.code_directory) {
    append_be32(super, 0);
    append_be32(super, static_cast<std::uint32_t>(next_blob));
    next_blob += directory.size();
  }
  if (with_cms) {
    append_be32(super, 0x10000);
    append_be32(super, static_cast<std::uint32_t>(next_blob));
  }
  if (options.code_directory) super.insert(super.end(), directory.begin(), directory.end());
  if (with_cms) {
    // Other content can be signed in place of the directory, which gives a valid CMS value that
    // does not match this image.
    const ByteVector cms = cms_signature(options.signed_content.value_or(directory), options);
    check(cms.size() <= kCmsRoom, "CMS signature too large");
    append_be32(super, 0xfade0b01);
    // The blob records the whole reserved room and not the length of the DER value, because the
    // sizes were fixed before signing.
    append_be32(super, static_cast<std::uint32_t>(8 + kCmsRoom));
    super.insert(super.end(), cms.begin(), cms.end());
    super.resize(super_size);  // the DER value, then zeros
  }
  check(super.size() == super_size, "super blob size");
  image.insert(image.end(), super.begin(), super.end());
  // Fills up with zeros to the rounded size that the header already records.
  image.resize(code_limit + signature_size);
  return image;
}

// Makes the smallest image that sign() accepts: a 64-bit header and two load commands, followed by
// filler bytes.
ByteVector synthetic_image(std::size_t code_size) {
  ByteVector image(code_size);
  for (std::size_t i = 0; i < code_size; ++i) image[i] = static_cast<std::byte>(i * 7 + 3);
  check(code_size >= 120, "synthetic image too small");
  // The header of 32 bytes and the commands of 72 and 16 bytes take up 120, so fields not set
  // below are zero.
  std::fill_n(image.begin(), 120, std::byte{0});
  put_le(image, 0, 0xfeedfacf, 4);
  put_le(image, 4, macho::kCpuTypeX86_64, 4);
  put_le(image, 8, 3, 4);
  put_le(image, 12, 2, 4);  // an executable
  put_le(image, 16, 2, 4);
  put_le(image, 20, 72 + 16, 4);
  put_le(image, 32, kLcSegment64, 4);
  put_le(image, 36, 72, 4);
  // The closing zero that sign() compares comes from the cleared area.
  std::memcpy(image.data() + 40, "__LINKEDIT", 10);
  // Segment and signature both begin at the end of the code, so sign() ends up with a segment that
  // holds the signature alone.
  put_le(image, 72, code_size, 8);  // file offset; the sizes are the signer's
  put_le(image, 104, kLcCodeSignature, 4);
  put_le(image, 108, 16, 4);
  put_le(image, 112, code_size, 4);
  return image;
}

ByteVector read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that did not open gets an empty buffer; the stream stays failed, so the check below
  // throws.
  ByteVector bytes(in ? std::filesystem::file_size(path) : 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(in), "cannot read " + path.string());
  return bytes;
}

void write_file(const std::filesystem::path& path, const ByteVector& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "cannot write " + path.string());
}

}  // namespace vk::lockdown_macos::testing
