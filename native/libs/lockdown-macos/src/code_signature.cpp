/*
 * Checks that an executable carries a code signature whose signers lead to a trusted root. The
 * proof is a chain: the signers vouch for the raw bytes of the code directory, the code directory
 * lists one digest per code page, and the pages are hashed and compared with that list. A verdict
 * on the file is a ProcessValidationError, while data that cannot be parsed and a cancelled check
 * become an OsInteractionError. The roots are read from PEM text into a store, and the configured
 * ones are read once, on first use, and then shared.
 */
#include "lockdown-macos/code_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <source_location>
#include <sstream>
#include <memory>

#include "cms_signature.h"
#include "lockdown-macos/macho.h"
#include "tracing/tracing.h"

namespace vk::lockdown_macos {

namespace detail {
// The extern matters: a const at namespace scope is otherwise private to its own source file. The
// text may be empty, in which case no roots are configured.
extern const std::string_view configured_anchors_pem;
}

using lockdown_shared::OsInteraction;
using lockdown_shared::OsInteractionError;
using lockdown_shared::ProcessValidationError;

// Owns the OpenSSL store. The pointer is freed in the destructor, so an Anchors must not be
// copied; from_pem() creates it inside a shared_ptr for that reason. Freeing a null store does
// nothing, which covers a failed X509_STORE_new().
struct CodeSignatureTrust::Anchors {
  X509_STORE* store = nullptr;
  ~Anchors() { X509_STORE_free(store); }
};

namespace {

constexpr std::string_view kTarget = "lockdown_macos::code_signature";

// For verdicts on the executable itself; errors of the readers go through log_and_ret_err()
// instead.
std::unexpected<CodeSignatureFailure> fail(ProcessValidationError error) {
  return std::unexpected(CodeSignatureFailure(error));
}

// Passes a reader's value through; a reader's error is logged with the place of the call and
// becomes CodeSignVerificationFailed, the check that could not be carried out.
template <class T>
std::expected<T, CodeSignatureFailure> log_and_ret_err(
    macho::Result<T> result, std::source_location location = std::source_location::current()) {
  // Moved out, because a value such as cms::SignedData owns its content through a unique_ptr and
  // cannot be copied.
  if (result) return std::move(*result);
  VK_ERROR(
      kTarget, "failed to parse data", tracing::field("err", result.error().message),
      tracing::field("location", fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column())));
  return std::unexpected(CodeSignatureFailure(
      OsInteractionError(OsInteraction::Kind::CodeSignVerificationFailed, result.error().message)));
}

// Declares `name` with the value of `expression`, or returns its error from the calling function.
// It expands to several statements, so it cannot be the body of an if without braces.
#define VK_TRY_SIGNATURE(name, expression)                           \
  auto name##_result = (expression);                                 \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  auto name = std::move(*name##_result)

// The bytes of a whole file, left uninitialised before they are read.
struct FileData {
  std::unique_ptr<std::byte[]> bytes;
  // Counts the bytes read so far, not the bytes allocated, so view() leaves out the unused tail of
  // the buffer.
  std::size_t size = 0;
  macho::Bytes view() const { return {bytes.get(), size}; }
};

// Files are read this much at a time, so that a cancelled check ends within one piece.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

// The whole file, or the system's reason why not. Only a regular file is read: opening a FIFO
// that took an executable's place must not block the scan.
std::expected<FileData, std::string> read_executable(const std::filesystem::path& path, const std::stop_token& cancel) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can turn it
  // away. O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  FileData data;
  // Problems are collected here instead of being returned on the spot, so that the descriptor is
  // closed first.
  std::string problem;
  struct stat status {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read below.
  if (::fstat(fd, &status) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else {
    // One byte more than the file has, so that the end shows without a second buffer.
    std::size_t capacity = static_cast<std::size_t>(status.st_size) + 1;
    // For a file of 100 bytes the capacity is 101: the first read returns 100, the second asks for
    // the 1 byte left and gets 0, which ends the loop without the buffer having grown.
    data.bytes = std::make_unique_for_overwrite<std::byte[]>(capacity);
    while (true) {
      // A full buffer must grow before the next read: a request for 0 bytes would return 0 and
      // look like the end of the file.
      if (data.size == capacity) {
        // The file grew while it was read: read on until the end it has now.
        auto larger = std::make_unique_for_overwrite<std::byte[]>(capacity * 2);
        std::copy_n(data.bytes.get(), data.size, larger.get());
        data.bytes = std::move(larger);
        capacity *= 2;
      }
      if (cancel.stop_requested()) {
        problem = "cancelled";
        break;
      }
      const auto got = ::read(fd, data.bytes.get() + data.size, std::min(capacity - data.size, kReadPiece));
      // A signal that interrupts the read is no failure; the same piece is asked for again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) problem = std::strerror(errno);
      if (got <= 0) break;
      data.size += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  if (!problem.empty()) return std::unexpected(problem);
  return data;
}

// Which slice a check looks at: the only one, or this program's architecture in a universal file.
std::expected<const macho::Slice*, CodeSignatureFailure> choose_slice(const macho::File& file) {
  // A lone slice is taken whatever its CPU type. A universal file with no slices gets its error
  // from slice(0).
  if (file.slice_count() <= 1) return log_and_ret_err(file.slice(0));
  const auto found = std::ranges::find(file.slices, macho::kCpuTypeX86_64, &macho::Slice::cpu_type);
  if (found == file.slices.end()) {
    VK_WARN(kTarget, "no binary matching our arch found");
    return fail(ProcessValidationError::ExecutableInaccessible);
  }
  // Points into `file.slices`, so the caller must keep `file` alive for as long as it uses the
  // slice.
  return &*found;
}

// Every signer must sign the code directory with a certificate that leads to a trusted root.
std::expected<void, CodeSignatureFailure> check_signers(const cms::SignedData& data, macho::Bytes code_directory,
                                                        const CodeSignatureTrust& trust) {
  const int count = cms::signer_count(data);
  // With no signers the loop below would have nothing to refuse and would end in success, so this
  // case is turned away first.
  if (count == 0) {
    VK_INFO(kTarget, "executable signed data did not include signature");
    return fail(ProcessValidationError::NotSigned);
  }
  X509_STORE* anchors = trust.anchors() == nullptr ? nullptr : trust.anchors()->store;
  for (int i = 0; i < count; ++i) {
    const auto check = cms::check_signer(data, i, code_directory, anchors);
    switch (check.outcome) {
      // Goes on to the next signer in the for loop. The other outcomes return, so a single bad
      // signer refuses the whole file.
      case cms::SignerOutcome::verified: continue;
      case cms::SignerOutcome::certificate_missing:
        VK_WARN(kTarget, "failed to find certificate for signature");
        return fail(ProcessValidationError::NotSigned);
      case cms::SignerOutcome::signature_invalid:
        VK_WARN(kTarget, "failed to verify signature");
        return fail(ProcessValidationError::InvalidSignature);
      case cms::SignerOutcome::unknown_error:
        VK_ERROR(kTarget, "unknown error when verifying signature", tracing::field("err", check.detail));
        return fail(ProcessValidationError::InvalidSignature);
      case cms::SignerOutcome::content_mismatch:
        VK_WARN(kTarget, "signature does not sign the code directory");
        return fail(ProcessValidationError::InvalidSignature);
      case cms::SignerOutcome::untrusted:
        VK_WARN(kTarget, "signer is not trusted", tracing::field("err", check.detail));
        return fail(ProcessValidationError::InvalidSignature);
    }
  }
  return {};
}

// The order of the steps is what gives the result its meaning: the digests in the code directory
// count for something only once check_signers() has accepted the exact bytes they are read from.
std::expected<void, CodeSignatureFailure> check_image(macho::Bytes image, const CodeSignatureTrust& trust) {
  VK_TRY_SIGNATURE(file, log_and_ret_err(macho::parse(image)));
  VK_TRY_SIGNATURE(slice, choose_slice(file));
  VK_TRY_SIGNATURE(signature, log_and_ret_err(macho::code_signature(*slice)));
  // The reader's error has been returned already; an empty optional means that it worked and the
  // image has no signature.
  if (!signature) {
    VK_INFO(kTarget, "executable was not signed");
    return fail(ProcessValidationError::NotSigned);
  }
  VK_TRY_SIGNATURE(signed_data, log_and_ret_err(cms::signed_data(*signature)));
  if (!signed_data) {
    VK_INFO(kTarget, "executable signed data did not include signature");
    return fail(ProcessValidationError::NotSigned);
  }
  // A CMS signature signs the code directory; without one it vouches for nothing in the file.
  if (!signature->code_directory) {
    VK_WARN(kTarget, "signature has no code directory");
    return fail(ProcessValidationError::InvalidSignature);
  }
  VK_TRY_SIGNATURE(directory, log_and_ret_err(macho::code_directory(*signature->code_directory)));
  // The signers are checked against the raw blob, not against the parsed directory, since the
  // signature covers those bytes.
  if (auto signers = check_signers(*signed_data, *signature->code_directory, trust); !signers) return signers;

  VK_TRY_SIGNATURE(digests,
                   log_and_ret_err(macho::code_page_digests(*slice, directory.digest_type, directory.page_size)));
  // Must come before the comparison, because code_digest() does not check its index. With
  // 4096-byte pages, 10000 bytes of code make 3 digests, so a directory that lists 2 is refused
  // here.
  if (digests.count() != directory.code_digest_count) {
    VK_WARN(kTarget, "code digest count doesn't match signature");
    return fail(ProcessValidationError::InvalidSignature);
  }
  for (std::size_t i = 0; i < digests.count(); ++i) {
    if (!std::ranges::equal(digests.at(i), directory.code_digest(i))) {
      VK_WARN(kTarget, "digest mismatch");
      return fail(ProcessValidationError::InvalidSignature);
    }
  }
  return {};
}

std::expected<void, CodeSignatureFailure> check_executable(const std::filesystem::path& executable,
                                                           const CodeSignatureTrust& trust,
                                                           const std::stop_token& cancel) {
  VK_DEBUG(kTarget, "verifying executable...");
  const auto data = read_executable(executable, cancel);
  // Before the code pages are hashed too, which takes a while for a large program.
  if (cancel.stop_requested()) return std::unexpected(CodeSignatureFailure(cancelled_check()));
  // Looked at after the cancellation, so that a read cut short by the caller is not reported as an
  // inaccessible executable.
  if (!data) {
    VK_WARN(kTarget, "failed to read executable data", tracing::field("err", data.error()));
    return fail(ProcessValidationError::ExecutableInaccessible);
  }
  return check_image(data->view(), trust);
}

}  // namespace

// All or nothing: one certificate that cannot be parsed or added fails the whole text, and the
// store built so far is freed with `anchors`.
std::expected<CodeSignatureTrust, std::string> CodeSignatureTrust::from_pem(std::string_view pem) {
  if (pem.empty()) return std::unexpected(std::string("no certificate found"));
  auto anchors = std::make_shared<Anchors>();
  anchors->store = X509_STORE_new();
  // The BIO reads `pem` in place without copying it, and takes the length explicitly because a
  // string_view need not end in a null character.
  const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                        BIO_free);
  if (anchors->store == nullptr || !input) return std::unexpected(std::string("out of memory"));
  int count = 0;
  while (true) {
    X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    const int added = X509_STORE_add_cert(anchors->store, certificate);
    // The store holds its own reference to an added certificate, so this one is released whether
    // or not the call succeeded.
    X509_free(certificate);
    if (added != 1) {
      ERR_clear_error();
      return std::unexpected(fmt::format("certificate {} cannot be trusted", count + 1));
    }
    ++count;
  }
  // The reader ends with "no start line" at the end of the text; anything else is a bad certificate.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE || ERR_GET_LIB(last) != ERR_LIB_PEM) {
    return std::unexpected(fmt::format("certificate {} does not parse", count + 1));
  }
  if (count == 0) return std::unexpected(std::string("no certificate found"));
  return CodeSignatureTrust(std::move(anchors));
}

std::expected<CodeSignatureTrust, std::string> CodeSignatureTrust::from_pem_file(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty file inserts no characters and sets the fail bit, so an empty file is
  // reported here and does not reach from_pem().
  if (!input || !(text << input.rdbuf())) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return from_pem(text.str());
}

const CodeSignatureTrust& configured_code_signature_trust() {
  // Initialised once even when several threads call at the same time. Unusable text is logged and
  // gives a default-constructed trust for the rest of the process; it is not read again.
  static const CodeSignatureTrust trust = [] {
    if (detail::configured_anchors_pem.empty()) return CodeSignatureTrust();
    auto read = CodeSignatureTrust::from_pem(detail::configured_anchors_pem);
    if (!read) {
      VK_ERROR(kTarget, "configured code-signature roots are unusable", tracing::field("err", read.error()));
      return CodeSignatureTrust();
    }
    return *std::move(read);
  }();
  return trust;
}

// Has the same kind as a parse failure, so only the message tells a cancelled check from one that
// could not be carried out.
OsInteractionError cancelled_check() {
  return OsInteractionError(OsInteraction::Kind::CodeSignVerificationFailed, "verification cancelled");
}

std::expected<void, CodeSignatureFailure> verify_executable(const std::filesystem::path& executable,
                                                            const CodeSignatureTrust& trust, std::stop_token cancel) {
  auto span = VK_INFO_SPAN(kTarget, "verify_executable", tracing::field("path", executable.string()));
  auto entered = span.enter();
  auto result = check_executable(executable, trust, cancel);
  // A cancelled check is the caller's own doing and is not logged as an error. Verdicts on the
  // file were logged where they were reached.
  if (!result && !cancel.stop_requested()) {
    if (const auto* os_error = std::get_if<OsInteractionError>(&result.error())) {
      VK_ERROR(kTarget, "", tracing::field("error", os_error->message()));
    }
  }
  return result;
}

std::expected<void, CodeSignatureFailure> verify_executable_image(std::span<const std::byte> image,
                                                                  const CodeSignatureTrust& trust) {
  return check_image(image, trust);
}

}  // namespace vk::lockdown_macos
