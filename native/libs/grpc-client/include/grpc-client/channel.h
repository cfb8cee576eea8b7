#pragma once
// TLS channels to the backend: HTTP/2 over TLS with the system's roots and the built-in root,
// keep-alive also while idle, a 10 s connection limit, one connection of its own per channel,
// reconnection attempts at most 2 s apart, and connected before they are handed out.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "grpc-client/config.h"
#include "grpc-client/error.h"

namespace vk::grpc_client {

// After a lost connection, gRPC tries again after a wait that grows from 1 s up to this.
inline constexpr std::chrono::milliseconds kMaxReconnectWait{2000};
// A connection whose peer acknowledges nothing for this long is given up: a keep-alive ping
// unanswered, or bytes sent and not acknowledged (the socket's user time-out). Its calls then end
// as UNAVAILABLE, unless their deadline came first.
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{20'000};

// How a channel connects; the defaults are the backend's.
struct ChannelOptions {
  // The whole connection (TCP, TLS and HTTP/2) must be up within this.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(10);
  // PEM roots trusted in place of the backend's (the system's roots and the built-in root).
  std::optional<std::string> roots;
};

// Classifies the URI (Invalid URI, URI missing host, Expected https/grpcs), builds the TLS
// configuration and connects; the channel is ready for calls when it is yielded. Runs inside a
// runtime task; the wait for the connection takes a thread of the blocking pool.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> create_channel(const GrpcUri& uri);
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> create_channel(std::string uri,
                                                                                     ChannelOptions options);

// The one authority that channels built with the backend's roots trust from now on, in place of
// those roots (empty: none, the backend's roots again). Only tests that run their own backend set
// it; the application never does.
void set_test_trust_anchor(std::string pem);

// The root certificate that backend channels trust beside the system's (ISRG Root X1), as PEM.
std::string_view built_in_root();

// The operating system's root certificates as PEM: the OpenSSL bundle, or the file SSL_CERT_FILE
// names; read again only when that file has changed. The error says which file could not be used.
std::expected<std::string, std::string> system_roots();

}  // namespace vk::grpc_client
