/*
 * Builds a two-certificate chain in memory with OpenSSL: a self-signed authority first, then a
 * server certificate signed with the authority's key, each with its own fresh P-256 key. The steps
 * report trouble by throwing through one check, and the public function turns that into an error
 * string. The authority's private key is not returned and ends with the call, so nothing more can
 * be signed with it.
 */
#include "test_certificates/certificates.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vk::test_certificates {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Thrown by the steps below and caught in make_certificates.
struct Failure {
  const char* step;
};

void check(bool ok, const char* step) {
  if (!ok) throw Failure{step};
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context is where extension values are taken from: "hash" digests the public key of cert,
  // and "keyid:always" copies the issuer's key identifier. So the public key must be set first,
  // and the issuer must already carry its identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when null).
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                     bool authority, const std::string& names = {}) {
  Cert cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself, which works only because its subject is
  // already filled in.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

template <typename Write>
std::string pem(Write&& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<Certificates, std::string> make_certificates(std::string_view names) try {
  Key ca_key = new_key();
  Cert ca = new_certificate(ca_key.get(), "Vornekal test authority", 1, nullptr, nullptr, true);
  Key server_key = new_key();
  Cert server = new_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false, std::string(names));
  return Certificates{
      pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); }),
      pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }),
      pem([&](BIO* bio) {
        // A null cipher writes the key unencrypted.
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
} catch (const Failure& failure) {
  return std::unexpected(std::string("test certificates: ") + failure.step);
}

}  // namespace vk::test_certificates
