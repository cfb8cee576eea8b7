#include "grpc-client/channel.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <absl/synchronization/mutex.h>
#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "runtime/runtime.h"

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

struct Endpoint {
  std::string target;  // "dns:///host:port", as gRPC wants it
  std::string host;    // the server name for the name indication and the certificate check
};

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string curl_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy(text);
  curl_free(text);
  return copy;
}

// Classifies the URI text: invalid, without host, with a scheme other than https or grpcs (a URI
// without scheme counts as https); otherwise where to connect. Both accepted schemes connect
// with TLS, on port 443 unless the URI names one.
std::expected<Endpoint, Error> classify(const std::string& uri) {
  if (uri.starts_with('/')) return std::unexpected(Error{Error::Kind::MissingHost, uri, {}});
  const auto separator = uri.find("://");
  const bool has_scheme = separator != std::string::npos && is_scheme(std::string_view(uri).substr(0, separator));
  if (uri.empty() || (!has_scheme && uri.find_first_of("/?#") != std::string::npos))
    return std::unexpected(Error{Error::Kind::InvalidUri, uri, "not a URI"});
  if (has_scheme && uri.find_first_of("/?#", separator + 3) == separator + 3)
    return std::unexpected(Error{Error::Kind::MissingHost, uri, {}});

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string absolute = has_scheme ? uri : "https://" + uri;
  if (const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, absolute.c_str(), CURLU_NON_SUPPORT_SCHEME);
      parsed != CURLUE_OK) {
    if (parsed == CURLUE_NO_HOST) return std::unexpected(Error{Error::Kind::MissingHost, uri, {}});
    return std::unexpected(Error{Error::Kind::InvalidUri, uri, curl_url_strerror(parsed)});
  }
  const std::string scheme = has_scheme ? uri.substr(0, separator) : "https";
  if (scheme != "https" && scheme != "grpcs") return std::unexpected(Error{Error::Kind::UnexpectedScheme, scheme, {}});

  std::string host = curl_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return std::unexpected(Error{Error::Kind::MissingHost, uri, {}});
  std::string port = curl_part(url.get(), CURLUPART_PORT);
  if (port.empty()) port = "443";
  Endpoint endpoint{fmt::format("dns:///{}:{}", host, port), host};
  if (endpoint.host.starts_with('[')) endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  return endpoint;
}

// What tells one version of a file from another without reading it.
struct FileVersion {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileVersion> of(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return std::nullopt;
    return FileVersion{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FileVersion& other) const {
    const auto same_time = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return path == other.path && device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
  }
};

// One reading of the system's roots file, and the backend's roots made of it.
struct Roots {
  FileVersion version;
  std::string system;   // the file's certificates
  std::string backend;  // those and the built-in root
};

// The system's roots file as OpenSSL names it: SSL_CERT_FILE, else its own bundle.
const char* system_roots_file() {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  return named != nullptr ? named : X509_get_default_cert_file();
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

// Every backend channel needs the system's roots, and the ping rebuilds four channels twice every
// 5 s while the backend is out of reach: the file is read once, and again only when it changes,
// which one stat per channel tells. A file without a certificate is not read again either.
std::expected<std::shared_ptr<const Roots>, std::string> current_roots() {
  struct Reading {
    FileVersion version;
    std::expected<std::shared_ptr<const Roots>, std::string> outcome;
  };
  static std::mutex mutex;
  static std::optional<Reading> last;
  const char* path = system_roots_file();
  auto version = FileVersion::of(path);
  if (!version) return std::unexpected(fmt::format("cannot read {}", path));
  std::lock_guard lock(mutex);
  if (!last || last->version != *version) last = Reading{*version, read_roots(*version)};
  return last->outcome;
}

std::mutex g_test_anchor_mutex;
std::string g_test_anchor;

std::string test_anchor() {
  std::lock_guard lock(g_test_anchor_mutex);
  return g_test_anchor;
}

grpc::ChannelArguments transport_options(const std::string& host, std::chrono::milliseconds connect_limit) {
  grpc::ChannelArguments args;
  // One connection per channel: channels to one host must not share (and so inherit a broken)
  // connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each connection attempt gets at least this long.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(connect_limit.count()));
  // A lost connection is tried again at most this long apart, so that a backend that comes back
  // is used within seconds: gRPC's own waits grow to two minutes during a long outage.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectWait.count()));
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  // Only the application's own back-off retries; the service configuration is not looked up.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  args.SetSslTargetNameOverride(host);
  return args;
}

// OpenSSL cleans itself up when the process exits, while gRPC's threads and a channel still
// connecting may be using it: that clean-up is left out, and the operating system reclaims the
// memory instead.
[[maybe_unused]] const int g_no_openssl_cleanup_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// gRPC's locks are absl mutexes, and the system's absl is built with its deadlock detection on:
// every lock and unlock then also updates a process-wide graph of lock order under a lock of its
// own, a large share of a busy connection's time. It only reports lock-order cycles, so it is off.
[[maybe_unused]] const bool g_no_mutex_deadlock_detection = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();

// OpenSSL 3.0 fills its decoder and key-management caches the first time a certificate is
// decoded, and threads doing that at once can crash inside it: gRPC decodes the roots of each
// channel as it starts connecting, and several channels connect at once. Decoding the roots once,
// on one thread, before any channel connects fills those caches.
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

// The credentials of a channel trusting `roots` when given, else the backend's roots, or only the
// tests' authority when one is set. The backend's roots are read in that case too, so that roots
// that cannot be read fail as they do without it; but a test's own backend needs no other root,
// and each of its channels then decodes one certificate instead of the system's whole bundle.
std::expected<std::shared_ptr<grpc::ChannelCredentials>, Error> channel_credentials(std::optional<std::string> roots) {
  grpc::SslCredentialsOptions tls;
  if (roots) {
    tls.pem_root_certs = std::move(*roots);
  } else {
    auto backend = current_roots();
    if (!backend) return std::unexpected(Error{Error::Kind::TlsConfiguration, {}, std::move(backend.error())});
    tls.pem_root_certs = test_anchor();
    if (tls.pem_root_certs.empty() && !SharedRoots::adopt(*backend)) tls.pem_root_certs = (*backend)->backend;
    // Left empty, the roots are gRPC's default store, which it decodes from the backend's roots.
    if (tls.pem_root_certs.empty()) prepare_certificate_decoding((*backend)->backend);
  }
  prepare_certificate_decoding(tls.pem_root_certs);
  return grpc::SslCredentials(tls);
}

// gRPC stops its library (its threads, resolver and timers) when its last object is gone and starts
// it again with the next one: while the backend is out of reach, every channel of a rebuild fails,
// and that happened twice every 5 s. The library is started once and kept for the process's life.
void keep_grpc_started() {
  [[maybe_unused]] static const bool started = [] {
    grpc_init();
    return true;
  }();
}

// Serialises the start of connection attempts, in which gRPC builds each channel's TLS context.
std::mutex g_connect_start;

// Connects and waits, on the blocking pool, until the channel is ready; a connection attempt
// that fails ends the wait at once.
std::expected<void, std::string> connect(grpc::Channel& channel, std::chrono::milliseconds connect_limit) {
  const auto deadline = std::chrono::system_clock::now() + connect_limit;
  for (;;) {
    const grpc_connectivity_state state = [&] {
      std::lock_guard starting(g_connect_start);
      return channel.GetState(true);
    }();
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return std::unexpected(std::string("connection error"));
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("channel shut down"));
    if (!channel.WaitForStateChange(state, deadline))
      return std::unexpected(
          fmt::format("not connected within {} s", std::chrono::duration<double>(connect_limit).count()));
  }
}

}  // namespace

std::expected<std::string, std::string> system_roots() {
  auto roots = current_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  return (*roots)->system;
}

std::string_view built_in_root() { return kIsrgRootX1; }

void set_test_trust_anchor(std::string pem) {
  std::lock_guard lock(g_test_anchor_mutex);
  g_test_anchor = std::move(pem);
}

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> create_channel(const GrpcUri& uri) {
  return create_channel(uri.text(), {});
}

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> create_channel(std::string uri,
                                                                                     ChannelOptions options) {
  keep_grpc_started();
  auto endpoint = classify(uri);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto credentials = channel_credentials(std::move(options.roots));
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto channel = grpc::CreateCustomChannel(endpoint->target, *credentials,
                                           transport_options(endpoint->host, options.connect_limit));
  if (!channel) co_return std::unexpected(Error{Error::Kind::InvalidEndpoint, uri, "no channel"});
  const auto limit = options.connect_limit;
  auto connecting = runtime::spawn_blocking([channel, limit] { return connect(*channel, limit); });
  auto connected = co_await connecting.join();
  if (!connected) co_return std::unexpected(Error{Error::Kind::Connect, {}, std::string(connected.error().message())});
  if (!*connected) co_return std::unexpected(Error{Error::Kind::Connect, {}, std::move(connected->error())});
  co_return channel;
}

}  // namespace vk::grpc_client
