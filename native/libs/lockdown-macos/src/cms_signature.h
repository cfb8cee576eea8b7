#pragma once

// The CMS signature of an embedded code signature, read and checked with OpenSSL.

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "lockdown-macos/macho.h"

namespace vk::lockdown_macos::cms {

struct ContentInfoFree {
  void operator()(CMS_ContentInfo* content) const { CMS_ContentInfo_free(content); }
};

struct SignedData {
  std::unique_ptr<CMS_ContentInfo, ContentInfoFree> content;
};

// The signed data of the signature's CMS blob; nothing when the signature carries no CMS blob.
macho::Result<std::optional<SignedData>> signed_data(const macho::EmbeddedSignature& signature);

enum class SignerOutcome {
  verified,
  certificate_missing,  // the signer's certificate is not among those the signed data carries
  signature_invalid,    // the signature over the signed attributes does not verify
  unknown_error,        // the check could not be made (no signed attributes, unknown algorithm, ...)
  content_mismatch,     // the signed message digest is not that of the code directory
  untrusted,            // the signer's certificate does not lead to a trusted root
};

struct SignerCheck {
  SignerOutcome outcome = SignerOutcome::verified;
  std::string detail;  // what went wrong, for the log
};

int signer_count(const SignedData& data);

// Checks signer `index` of `data`: its certificate, its signature, that it signs exactly
// `code_directory`, and that its certificate chains up to a root of `anchors` (null: no root).
SignerCheck check_signer(const SignedData& data, int index, macho::Bytes code_directory, X509_STORE* anchors);

}  // namespace vk::lockdown_macos::cms
