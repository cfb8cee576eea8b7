#pragma once

// Whether the executable of a process carries a code signature that holds: a CMS signature over
// the code directory by signers whose certificates lead to a trusted root, and code pages that
// match the code directory's digests. Anything missing or wrong means "not verified".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "lockdown-shared/errors.h"

namespace vk::lockdown_macos {

// The root certificates that a signer's certificate chain must lead to. Copies share the same
// immutable certificates, so one value may be used from many threads at once. An empty trust
// (the default) verifies nothing.
class CodeSignatureTrust {
 public:
  CodeSignatureTrust() = default;

  // Every certificate of a PEM text; an error text when there is none or one does not parse.
  static std::expected<CodeSignatureTrust, std::string> from_pem(std::string_view pem);
  // The same from a file.
  static std::expected<CodeSignatureTrust, std::string> from_pem_file(const std::filesystem::path& path);

  bool empty() const { return anchors_ == nullptr; }

  struct Anchors;
  const Anchors* anchors() const { return anchors_.get(); }

 private:
  explicit CodeSignatureTrust(std::shared_ptr<const Anchors> anchors) : anchors_(std::move(anchors)) {}
  std::shared_ptr<const Anchors> anchors_;
};

// The roots this build trusts: the certificates of the PEM file named by the build setting
// VK_CODE_SIGNATURE_ANCHORS (on macOS, Apple's root certificate authority), read into the
// executable when it is built. A build without the setting trusts no root, so nothing verifies.
const CodeSignatureTrust& configured_code_signature_trust();

// Why an executable is not verified: its signature does not hold or the file cannot be used
// (ProcessValidationError), or the check could not be carried out (OsInteractionError
// CodeSignVerificationFailed with the reader's message).
using CodeSignatureFailure = std::variant<lockdown_shared::ProcessValidationError, lockdown_shared::OsInteractionError>;

// Checks the slice of `executable` for this program's architecture (x86-64; the only slice of a
// file that has one) against `trust`. Keeps no state: safe to call from many threads at once.
// Once `cancel` is requested the check ends soon (the file is read piece by piece) with
// cancelled_check(), logged nowhere.
std::expected<void, CodeSignatureFailure> verify_executable(const std::filesystem::path& executable,
                                                            const CodeSignatureTrust& trust,
                                                            std::stop_token cancel = {});
// The failure of a check that was cancelled: CodeSignVerificationFailed "verification cancelled".
lockdown_shared::OsInteractionError cancelled_check();

// The same check on the bytes of an executable already in memory.
std::expected<void, CodeSignatureFailure> verify_executable_image(std::span<const std::byte> image,
                                                                  const CodeSignatureTrust& trust);

}  // namespace vk::lockdown_macos
