#pragma once
// The failures of building a backend channel or the authenticated client. The display text
// (message()) is what is logged and answered to the frontend; the cause is kept beside it for
// the debug form only.

#include <string>

namespace vk::grpc_client {

struct Error {
  enum class Kind {
    InvalidUri,        // "Invalid URI: " + the URI text
    MissingHost,       // "URI missing host: " + the URI text
    UnexpectedScheme,  // "Expected https/grpcs URI, got `" + the scheme + "`"
    InvalidEndpoint,   // "Failed to create endpoint from URI: " + the URI text
    TlsConfiguration,  // "Failed to configure TLS"
    Connect,           // "Failed to connect to channel"
    InvalidToken,      // the token holds a byte that a request header cannot carry
  };

  Kind kind;
  std::string subject;  // the URI text or scheme that the message quotes
  std::string cause;    // the underlying failure; empty when there is none

  std::string message() const;
  // Error { kind: Connect, message: "...", cause: Some("...") }
  std::string debug() const;
};

}  // namespace vk::grpc_client
