#include "roots.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "grpc-client/channel.h"
#include "grpc-client/config.h"

namespace vk::grpc_client {
namespace {

// ISRG Root X1, trusted for backend connections beside the system's roots.
constexpr std::string_view kIsrgRootX1 =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAwDQYJKoZIhvcNAQELBQAw\n"
    "TzELMAkGA1UEBhMCVVMxKTAnBgNVBAoTIEludGVybmV0IFNlY3VyaXR5IFJlc2Vh\n"
    "cmNoIEdyb3VwMRUwEwYDVQQDEwxJU1JHIFJvb3QgWDEwHhcNMTUwNjA0MTEwNDM4\n"
    "WhcNMzUwNjA0MTEwNDM4WjBPMQswCQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJu\n"
    "ZXQgU2VjdXJpdHkgUmVzZWFyY2ggR3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBY\n"
    "MTCCAiIwDQYJKoZIhvcNAQEBBQADggIPADCCAgoCggIBAK3oJHP0FDfzm54rVygc\n"
    "h77ct984kIxuPOZXoHj3dcKi/vVqbvYATyjb3miGbESTtrFj/RQSa78f0uoxmyF+\n"
    "0TM8ukj13Xnfs7j/EvEhmkvBioZxaUpmZmyPfjxwv60pIgbz5MDmgK7iS4+3mX6U\n"
    "A5/TR5d8mUgjU+g4rk8Kb4Mu0UlXjIB0ttov0DiNewNwIRt18jA8+o+u3dpjq+sW\n"
    "T8KOEUt+zwvo/7V3LvSye0rgTBIlDHCNAymg4VMk7BPZ7hm/ELNKjD+Jo2FR3qyH\n"
    "B5T0Y3HsLuJvW5iB4YlcNHlsdu87kGJ55tukmi8mxdAQ4Q7e2RCOFvu396j3x+UC\n"
    "B5iPNgiV5+I3lg02dZ77DnKxHZu8A/lJBdiB3QW0KtZB6awBdpUKD9jf1b0SHzUv\n"
    "KBds0pjBqAlkd25HN7rOrFleaJ1/ctaJxQZBKT5ZPt0m9STJEadao0xAH0ahmbWn\n"
    "OlFuhjuefXKnEgV4We0+UXgVCwOPjdAvBbI+e0ocS3MFEvzG6uBQE3xDk3SzynTn\n"
    "jh8BCNAw1FtxNrQHusEwMFxIt4I7mKZ9YIqioymCzLq9gwQbooMDQaHWBfEbwrbw\n"
    "qHyGO0aoSCqI3Haadr8faqU9GY/rOPNk3sgrDQoo//fb4hVC1CLQJ13hef4Y53CI\n"
    "rU7m2Ys6xt0nUW7/vGT1M0NPAgMBAAGjQjBAMA4GA1UdDwEB/wQEAwIBBjAPBgNV\n"
    "HRMBAf8EBTADAQH/MB0GA1UdDgQWBBR5tFnme7bl5AFzgAiIyBpY9umbbjANBgkq\n"
    "hkiG9w0BAQsFAAOCAgEAVR9YqbyyqFDQDLHYGmkgJykIrGF1XIpu+ILlaS/V9lZL\n"
    "ubhzEFnTIZd+50xx+7LSYK05qAvqFyFWhfFQDlnrzuBZ6brJFe+GnY+EgPbk6ZGQ\n"
    "3BebYhtF8GaV0nxvwuo77x/Py9auJ/GpsMiu/X1+mvoiBOv/2X/qkSsisRcOj/KK\n"
    "NFtY2PwByVS5uCbMiogziUwthDyC3+6WVwW6LLv3xLfHTjuCvjHIInNzktHCgKQ5\n"
    "ORAzI4JMPJ+GslWYHb4phowim57iaztXOoJwTdwJx4nLCgdNbOhdjsnvzqvHu7Ur\n"
    "TkXWStAmzOVyyghqpZXjFaH3pO3JLF+l+/+sKAIuvtd7u+Nxe5AW0wdeRlN8NwdC\n"
    "jNPElpzVmbUq4JUagEiuTDkHzsxHpFKVK7q4+63SM1N95R1NbdWhscdCb+ZAJzVc\n"
    "oyi3B43njTOQ5yOf+1CceWxG1bQVs5ZufpsMljq4Ui0/1lvh+wjChP4kqKOJ2qxq\n"
    "4RgqsahDYVvTH9w7jXbyLeiNdd8XM2w9U/t7y0Ff/9yi0GE44Za4rF2LN9d11TPA\n"
    "mRGunUHBcnWEvgJBQl9nJEiU0Zsnvgc/ubhPgXRR4Xq37Z0j4r7g1SgEEzwxA57d\n"
    "emyPxgcYxn/eR44/KJ4EBs+lVDR3veyJm+kXQ99b21/+jh5Xos1AnX5iItreGCc=\n"
    "-----END CERTIFICATE-----\n";

// The system's roots file as OpenSSL names it: SSL_CERT_FILE, else its own bundle.
std::string system_roots_file() {
  return read_variable(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
}

std::expected<std::shared_ptr<const Roots>, std::string> read_roots(FileVersion version) {
  std::ifstream in(version.path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", version.path));
  std::ostringstream text;
  text << in.rdbuf();
  if (text.view().find("-----BEGIN CERTIFICATE-----") == std::string_view::npos)
    return std::unexpected(fmt::format("no root certificate in {}", version.path));
  auto roots = std::make_shared<Roots>(Roots{std::move(version), std::move(text).str(), {}});
  roots->backend = roots->system;
  if (!roots->backend.ends_with('\n')) roots->backend += '\n';
  roots->backend += kIsrgRootX1;
  return roots;
}

// gRPC decodes the roots it is given into a fresh certificate store for every channel as it
// connects (tens of milliseconds for the system's bundle), except for its process-wide default
// roots, which it decodes once. The backend's roots are made those default roots: the first
// reading is handed to gRPC when it first asks, and every backend channel built from that same
// reading shares the one store. A roots file named for gRPC itself takes the place of what is
// handed over; when it is the system's roots file and already holds the built-in root, gRPC's
// store holds the backend's roots all the same. Otherwise, and once the system's roots have
// changed, each channel is handed its roots.
class SharedRoots {
 public:
  // Whether a channel trusting `roots` may rely on gRPC's default roots; installs the first.
  static bool adopt(const std::shared_ptr<const Roots>& roots) {
    static const std::shared_ptr<const Roots> installed = install(roots);
    return installed == roots;
  }

 private:
  // The reading that gRPC's default store holds from now on, or nothing when it holds others.
  static std::shared_ptr<const Roots> install(const std::shared_ptr<const Roots>& roots) {
    pem() = roots->backend;
    grpc_set_ssl_roots_override_callback(hand_over);
    const char* grpc_file = std::getenv(GRPC_DEFAULT_SSL_ROOTS_FILE_PATH_ENV_VAR);
    if (grpc_file == nullptr || *grpc_file == '\0') return roots;
    const auto named = FileVersion::of(grpc_file);
    const bool system_file = named && named->device == roots->version.device && named->inode == roots->version.inode;
    return system_file && roots->system.find(kIsrgRootX1) != std::string::npos ? roots : nullptr;
  }
  static std::string& pem() {
    static std::string text;
    return text;
  }
  static grpc_ssl_roots_override_result hand_over(char** roots) {
    *roots = gpr_strdup(pem().c_str());
    return GRPC_SSL_ROOTS_OVERRIDE_OK;
  }
};

}  // namespace

std::optional<FileVersion> FileVersion::of(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return FileVersion{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileVersion::operator==(const FileVersion& other) const {
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return path == other.path && device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::expected<std::shared_ptr<const Roots>, std::string> current_roots() {
  struct Reading {
    FileVersion version;
    std::expected<std::shared_ptr<const Roots>, std::string> outcome;
  };
  static std::mutex mutex;
  static std::optional<Reading> last;
  const std::string path = system_roots_file();
  auto version = FileVersion::of(path.c_str());
  if (!version) return std::unexpected(fmt::format("cannot read {}", path));
  std::lock_guard lock(mutex);
  if (!last || last->version != *version) last = Reading{*version, read_roots(*version)};
  return last->outcome;
}

bool shared_by_grpc(const std::shared_ptr<const Roots>& roots) { return SharedRoots::adopt(roots); }

void prepare_certificate_decoding(const std::string& pem) {
  if (pem.empty()) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) X509_free(certificate);
    BIO_free(bio);
    ERR_clear_error();
  });
}

std::expected<std::string, std::string> system_roots() {
  auto roots = current_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  return (*roots)->system;
}

std::string_view built_in_root() { return kIsrgRootX1; }

}  // namespace vk::grpc_client
