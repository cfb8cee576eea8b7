#pragma once

// Small TCP peers for the connection checks, each on a given loopback address and port:
// a TLS server that selects one ALPN protocol (or none), a server that accepts connections and
// never says a word, and a listener whose full queue drops every further connection attempt.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::diagnostics::testing {

inline int listen_on(const std::string& address, std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

class TcpPeer {
 public:
  enum class Mode {
    Tls,     // a TLS handshake with `alpn` selected when the client offers it
    Silent,  // accepts and holds every connection without reading or writing
    Drop,    // never accepts; its queue is full, so further attempts go unanswered
  };

  // `certificate` and `key` are PEM (Tls only); an empty `alpn` selects no protocol.
  TcpPeer(Mode mode, const std::string& address, std::uint16_t port, const std::string& certificate = {},
          const std::string& key = {}, std::string alpn = {})
      : mode_(mode), alpn_(std::move(alpn)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-handshake must not end the test
    fd_ = listen_on(address, port, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (mode == Mode::Drop) {
      // The queue takes one connection beyond the backlog of 0; fill it. Linux then drops every
      // further SYN, so a client's handshake is never answered.
      for (int i = 0; i < 2; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        held_.push_back(client);
      }
      return;
    }
    if (mode == Mode::Tls) context_ = make_context(certificate, key);
    thread_ = std::thread([this] { serve(); });
  }

  // The port it listens on: the one given, or the one the system chose for port 0.
  std::uint16_t port() const { return port_; }

  ~TcpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(fd_);
    if (context_) SSL_CTX_free(context_);
  }

 private:
  SSL_CTX* make_context(const std::string& certificate, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    BIO* key_bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = cert && pkey && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, pkey) == 1;
    X509_free(cert);
    EVP_PKEY_free(pkey);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) throw std::runtime_error("TLS peer cannot load its certificate");
    SSL_CTX_set_alpn_select_cb(context, select_alpn, this);
    return context;
  }

  // Selects this peer's protocol when the client offers it; otherwise goes on without one.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                         unsigned int in_length, void* self) {
    const std::string& wanted = static_cast<TcpPeer*>(self)->alpn_;
    for (unsigned int at = 0; at < in_length; at += 1 + in[at]) {
      if (std::string(reinterpret_cast<const char*>(in + at + 1), in[at]) == wanted && !wanted.empty()) {
        *out = in + at + 1;
        *out_length = in[at];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void serve() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (mode_ == Mode::Silent) {
        held_.push_back(client);
        continue;
      }
      // A client that stops half-way must not hold this thread for long.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        char buffer[256];
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(client);
    }
  }

  Mode mode_;
  std::string alpn_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* context_ = nullptr;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vk::diagnostics::testing
