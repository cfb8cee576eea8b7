/*
 * Parses a detached CMS signature with OpenSSL and judges one signer at a time against the code
 * directory bytes and a store of trusted roots. A caller gets the parsed data from signed_data,
 * takes the number of signers from signer_count and passes each index to check_signer. That check
 * finds the signer's certificate, verifies the signature over the signed attributes, compares the
 * message digest among them with the content, and last follows the certificate chain. The first
 * step that fails decides the outcome.
 */
#include "cms_signature.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vk::lockdown_macos::cms {

namespace {

// OpenSSL's reasons queued on this thread, oldest first, leaving the queue empty for the next
// caller on the thread.
std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes what it returns and gives 0 when the queue is empty. Two queued reasons
  // come out as "first; second", none as the fallback.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? std::string(fallback) : text;
}

struct CertificatesFree {
  void operator()(STACK_OF(X509) * certificates) const { sk_X509_pop_free(certificates, X509_free); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

SignerCheck outcome(SignerOutcome kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// Whether the signer's message-digest attribute is the digest of `content` under the signer's
// digest algorithm: what binds a detached signature to the bytes it claims to sign.
SignerCheck check_message_digest(CMS_SignerInfo* signer, macho::Bytes content) {
  const auto* attribute = static_cast<const ASN1_OCTET_STRING*>(
      CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (attribute == nullptr) return outcome(SignerOutcome::unknown_error, "signer has no message digest attribute");
  X509_ALGOR* digest_algorithm = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest_algorithm, nullptr);
  const EVP_MD* md = digest_algorithm == nullptr ? nullptr : EVP_get_digestbyobj(digest_algorithm->algorithm);
  if (md == nullptr) return outcome(SignerOutcome::unknown_error, "signer's digest algorithm is not supported");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest.data(), &length, md, nullptr) != 1) {
    return outcome(SignerOutcome::unknown_error, take_openssl_errors("hashing the code directory failed"));
  }
  const auto* expected = ASN1_STRING_get0_data(attribute);
  // Lengths are compared first, so memcmp stays inside the attribute: a 20-byte value against a
  // 32-byte SHA-256 digest is a mismatch without any byte being read.
  if (static_cast<unsigned int>(ASN1_STRING_length(attribute)) != length ||
      std::memcmp(expected, digest.data(), length) != 0) {
    return outcome(SignerOutcome::content_mismatch);
  }
  return outcome(SignerOutcome::verified);
}

SignerCheck check_chain(X509* certificate, STACK_OF(X509) * carried, X509_STORE* anchors) {
  if (anchors == nullptr) return outcome(SignerOutcome::untrusted, "no trusted root is configured");
  const std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The carried certificates only help to build the chain as untrusted intermediates; a root among
  // them counts only if the store has it too.
  if (!context || X509_STORE_CTX_init(context.get(), anchors, certificate, carried) != 1) {
    return outcome(SignerOutcome::unknown_error, take_openssl_errors("setting up the chain check failed"));
  }
  if (X509_verify_cert(context.get()) == 1) return outcome(SignerOutcome::verified);
  // The reason comes from the context, so anything left on the thread's queue is dropped lest a
  // later failure report it as its own.
  ERR_clear_error();
  return outcome(SignerOutcome::untrusted, X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
}

}  // namespace

// An absent CMS blob gives an empty optional, not an error; errors are kept for a blob that is
// present but does not parse or is of another CMS type.
macho::Result<std::optional<SignedData>> signed_data(const macho::EmbeddedSignature& signature) {
  if (!signature.cms) return std::nullopt;
  const auto* der = reinterpret_cast<const unsigned char*>(signature.cms->data());
  // The blob may be padded after the DER value; the decoder reads only the value's own length.
  SignedData data{std::unique_ptr<CMS_ContentInfo, ContentInfoFree>(
      d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.cms->size())))};
  if (!data.content) {
    return std::unexpected(macho::ReadError{"CMS signature does not parse: " + take_openssl_errors("malformed")});
  }
  if (OBJ_obj2nid(CMS_get0_type(data.content.get())) != NID_pkcs7_signed) {
    return std::unexpected(macho::ReadError{"CMS signature is not signed data"});
  }
  return data;
}

int signer_count(const SignedData& data) {
  const auto* signers = CMS_get0_SignerInfos(data.content.get());
  return signers == nullptr ? 0 : sk_CMS_SignerInfo_num(signers);
}

// `index` must lie between 0 and signer_count(data) - 1, since the signer is used without a null
// check.
SignerCheck check_signer(const SignedData& data, int index, macho::Bytes code_directory, X509_STORE* anchors) {
  auto* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(data.content.get()), index);
  // CMS_get1_certs returns a stack with references of its own, released here on every return path;
  // it is null when no certificates are carried.
  const std::unique_ptr<STACK_OF(X509), CertificatesFree> carried(CMS_get1_certs(data.content.get()));
  X509* certificate = nullptr;
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    // Zero means that the certificate matches the signer's identifier; this selects a certificate
    // and proves nothing about trust.
    if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(carried.get(), i)) == 0) {
      certificate = sk_X509_value(carried.get(), i);
      break;
    }
  }
  if (certificate == nullptr) return outcome(SignerOutcome::certificate_missing);
  // Verification takes the public key from the certificate set here. This changes the parsed
  // structure even though `data` is const, so checks on one SignedData must not run at the same
  // time.
  CMS_SignerInfo_set1_signer_cert(signer, certificate);

  // Without signed attributes nothing binds the signature to a message digest we can check.
  if (CMS_signed_get_attr_count(signer) <= 0)
    return outcome(SignerOutcome::unknown_error, "signer has no signed attributes");
  // Returns 1 for a good signature, 0 for a bad one and a negative value when the check could not
  // be done. It covers the signed attributes only, which is why the content's digest is compared
  // separately below.
  const int verified = CMS_SignerInfo_verify(signer);
  if (verified == 0) {
    ERR_clear_error();
    return outcome(SignerOutcome::signature_invalid);
  }
  if (verified < 0) return outcome(SignerOutcome::unknown_error, take_openssl_errors("signature check failed"));

  if (auto digest = check_message_digest(signer, code_directory); digest.outcome != SignerOutcome::verified)
    return digest;
  return check_chain(certificate, carried.get(), anchors);
}

}  // namespace vk::lockdown_macos::cms
