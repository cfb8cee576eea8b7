#pragma once
// TLS channels to the backend: HTTP/2 over TLS with the system's roots and the built-in root,
// keep-alive also while idle, a 10 s connection limit, one connection of its own per channel,
// and connected before they are handed out.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "grpc-client/config.h"
#include "grpc-client/error.h"

namespace vk::grpc_client {

// Classifies the URI (Invalid URI, URI missing host, Expected https/grpcs), builds the TLS
// configuration and connects; the channel is ready for calls when it is yielded. Runs inside a
// runtime task; the wait for the connection takes a thread of the blocking pool.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> create_channel(const GrpcUri& uri);

}  // namespace vk::grpc_client
