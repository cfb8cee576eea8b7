#include "grpc-client/channel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <absl/synchronization/mutex.h>
#include <curl/curl.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/crypto.h>

#include "roots.h"
#include "runtime/runtime.h"

// The process-wide engine that gRPC's channels share, as this gRPC exports it; the header that
// declares it is not installed.
namespace grpc_event_engine::experimental {
std::shared_ptr<EventEngine> GetDefaultEventEngine();
}  // namespace grpc_event_engine::experimental

namespace vk::grpc_client {
namespace {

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
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepAliveTimeout.count()));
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
    if (tls.pem_root_certs.empty() && !shared_by_grpc(*backend)) tls.pem_root_certs = (*backend)->backend;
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

// gRPC's default event engine (its thread pool, timers and resolver) lives while something holds
// it, and its channels do: while the backend is out of reach, the last channel of one rebuild
// took it with its threads, and the first of the next made another, about ten threads every 5 s.
// It is taken with the first channel and kept for the process's life (never released: gRPC's
// threads may still run while static objects go at exit).
void keep_event_engine() {
  [[maybe_unused]] static const auto* engine = new std::shared_ptr<grpc_event_engine::experimental::EventEngine>(
      grpc_event_engine::experimental::GetDefaultEventEngine());
}

// Serialises the start of connection attempts, in which gRPC builds each channel's TLS context.
std::mutex g_connect_start;

// Whether the last connection attempt that ended failed: the backend is out of reach.
std::atomic<bool> g_connections_fail{false};

// While the backend is out of reach, an attempt starts only once the one before it has ended, or
// this long after that one started. gRPC hands each failed attempt's end to a thread pool of its
// own, which adds a thread for good whenever ends pile up: the four channels of a rebuild failing
// at once every 5 s grew that pool by a thread or two a cycle, up to twice the number of cores.
// One at a time, the ends never pile up; an attempt that hangs holds the next one back no longer
// than this.
constexpr std::chrono::milliseconds kFailingAttemptsApart{250};

bool is_pending(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING;
}

// Starts the channel's connection attempt and returns its state; while the backend is out of reach,
// only once the attempt has ended or kFailingAttemptsApart has passed.
grpc_connectivity_state start_attempt(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  std::lock_guard starting(g_connect_start);
  grpc_connectivity_state state = channel.GetState(true);
  if (!g_connections_fail) return state;
  const auto held_until = std::min(deadline, std::chrono::system_clock::now() + kFailingAttemptsApart);
  while (is_pending(state) && channel.WaitForStateChange(state, held_until)) state = channel.GetState(true);
  return state;
}

// Waits until the channel is ready; a connection attempt that fails ends the wait at once.
std::expected<void, std::string> wait_until_connected(grpc::Channel& channel, std::chrono::milliseconds connect_limit) {
  const auto deadline = std::chrono::system_clock::now() + connect_limit;
  grpc_connectivity_state state = start_attempt(channel, deadline);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return std::unexpected(std::string("connection error"));
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("channel shut down"));
    if (!channel.WaitForStateChange(state, deadline))
      return std::unexpected(
          fmt::format("not connected within {} s", std::chrono::duration<double>(connect_limit).count()));
    std::lock_guard starting(g_connect_start);
    state = channel.GetState(true);
  }
}

// Connects, on the blocking pool, and remembers whether the attempt failed.
std::expected<void, std::string> connect(grpc::Channel& channel, std::chrono::milliseconds connect_limit) {
  auto connected = wait_until_connected(channel, connect_limit);
  g_connections_fail = !connected;
  return connected;
}

}  // namespace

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
  keep_event_engine();
  auto endpoint = classify(uri);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto credentials = channel_credentials(std::move(options.roots));
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto channel = grpc::CreateCustomChannel(endpoint->target, *credentials,
                                           transport_options(endpoint->host, options.connect_limit));
  if (!channel) co_return std::unexpected(Error{Error::Kind::InvalidEndpoint, uri, "no channel"});
  const auto limit = options.connect_limit;
  // The wait holds the only reference: a channel that failed goes at once, on the waiting thread.
  // Kept longer, it would try to connect again by itself after its first back-off (a second),
  // which a busy machine's late wake-up can reach.
  auto connecting = runtime::spawn_blocking(
      [channel = std::move(channel), limit]() mutable -> std::expected<std::shared_ptr<grpc::Channel>, std::string> {
        auto connected = connect(*channel, limit);
        if (!connected) {
          channel.reset();
          return std::unexpected(std::move(connected.error()));
        }
        return std::move(channel);
      });
  auto connected = co_await connecting.join();
  if (!connected) co_return std::unexpected(Error{Error::Kind::Connect, {}, std::string(connected.error().message())});
  if (!*connected) co_return std::unexpected(Error{Error::Kind::Connect, {}, std::move(connected->error())});
  co_return std::move(**connected);
}

}  // namespace vk::grpc_client
