#pragma once

// Real Mach-O programs for the code-signature tests and benchmark: compiled and linked here with
// Debian's clang and lld, signed by a signer of our own (code directory plus a CMS signature made
// with OpenSSL by a throw-away certificate authority), and combined into universal files.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockdown-macos/macho.h"

namespace vk::lockdown_macos::testing {

using ByteVector = std::vector<std::byte>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A key with its certificate.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertificateFree> certificate;
};

// A self-signed root that issues code-signing certificates.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name);
  Identity issue(const std::string& name) const;
  std::string root_pem() const;

 private:
  Identity root_;
};

// The first of clang-14, ld64.lld-14 and llvm-lipo-14 that this machine lacks.
std::optional<std::string> missing_tool();

// Compiles the C `source` for `arch` ("x86_64", "arm64" or "arm64_32") and links it into `out`.
// With `adhoc` an x86-64 program gets the linker's ad-hoc signature (arm programs always do).
void build_program(const std::filesystem::path& out, const std::string& arch, const std::string& source, bool adhoc);

// A universal file of the thin files, in their order.
void make_universal(const std::filesystem::path& out, const std::vector<std::filesystem::path>& thin);

struct SignOptions {
  macho::DigestType digest = macho::DigestType::sha256;
  unsigned page_shift = 12;
  // Without a signer the signature is ad-hoc: a code directory and no CMS blob.
  const Identity* signer = nullptr;
  std::vector<const X509*> chain;  // further certificates carried in the CMS signature
  bool carry_signer_certificate = true;
  bool signed_attributes = true;
  bool no_signers = false;                   // a CMS signature that carries certificates only
  bool code_directory = true;                // false: the super blob holds no code directory
  std::optional<ByteVector> signed_content;  // what the CMS signs instead of the code directory
  bool corrupt_signature = false;            // one bit of the signer's signature value flipped
  bool extra_code_digest = false;            // the code directory claims one page more than there is
};

// `image` (a thin image with an LC_CODE_SIGNATURE, signed or not) with its signature replaced.
ByteVector sign(ByteVector image, const SignOptions& options);

// A 64-bit x86-64 image of `code_size` bytes (at least 120) with a __LINKEDIT segment and an
// LC_CODE_SIGNATURE at its end, made without any tool; `sign` gives it a signature.
ByteVector synthetic_image(std::size_t code_size);

ByteVector read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const ByteVector& bytes);

}  // namespace vk::lockdown_macos::testing
