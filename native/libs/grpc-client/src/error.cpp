/*
 * Renders an Error in two forms: message() gives a sentence for its kind, and debug() wraps that
 * sentence with the kind's name and the underlying cause. The cause appears in debug() alone.
 */
#include "grpc-client/error.h"

#include <array>

#include <fmt/format.h>

#include "tracing/debug.h"

namespace vk::grpc_client {
namespace {

// Indexed by the numeric value of Error::Kind, so a new kind needs its name at the matching
// position.
constexpr std::array<std::string_view, 7> kKindNames{
    "InvalidUri", "MissingHost", "UnexpectedScheme", "InvalidEndpoint", "TlsConfiguration", "Connect", "InvalidToken"};

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::InvalidUri: return "Invalid URI: " + subject;
    case Kind::MissingHost: return "URI missing host: " + subject;
    case Kind::UnexpectedScheme: return fmt::format("Expected https/grpcs URI, got `{}`", subject);
    case Kind::InvalidEndpoint: return "Failed to create endpoint from URI: " + subject;
    case Kind::TlsConfiguration: return "Failed to configure TLS";
    case Kind::Connect: return "Failed to connect to channel";
    case Kind::InvalidToken:
      return "Invalid access token: a request header can carry only visible ASCII characters and spaces";
  }
  // Reached just for a value outside the enumerators, which yields an empty text.
  return {};
}

std::string Error::debug() const {
  return fmt::format("Error {{ kind: {}, message: {}, cause: {} }}", kKindNames[static_cast<std::size_t>(kind)],
                     tracing::quoted(message()), cause.empty() ? "None" : "Some(" + tracing::quoted(cause) + ")");
}

}  // namespace vk::grpc_client
