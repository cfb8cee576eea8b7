#include "lockdown-macos/code_signature.h"

namespace vk::lockdown_macos {

struct CodeSignatureTrust::Anchors {};

std::expected<CodeSignatureTrust, std::string> CodeSignatureTrust::from_pem(std::string_view) {
  return std::unexpected(std::string("not available yet"));
}

std::expected<CodeSignatureTrust, std::string> CodeSignatureTrust::from_pem_file(const std::filesystem::path&) {
  return std::unexpected(std::string("not available yet"));
}

const CodeSignatureTrust& configured_code_signature_trust() {
  static const CodeSignatureTrust trust;
  return trust;
}

// A placeholder until the reader lands: nothing verifies.
std::expected<void, CodeSignatureFailure> verify_executable(const std::filesystem::path&, const CodeSignatureTrust&) {
  return std::unexpected(CodeSignatureFailure(lockdown_shared::ProcessValidationError::NotSigned));
}

}  // namespace vk::lockdown_macos
