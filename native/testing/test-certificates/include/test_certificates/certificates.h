#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vk::test_certificates {

// A certificate authority made on the spot and a server certificate it signed, all PEM. The
// server's names are subject alternative names in OpenSSL's form; by default localhost (DNS
// localhost, IP 127.0.0.1 and ::1).
struct Certificates {
  std::string authority;
  std::string server;
  std::string server_key;
};

inline constexpr std::string_view kLocalhostNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// The error text names the step that failed.
std::expected<Certificates, std::string> make_certificates(std::string_view names = kLocalhostNames);

}  // namespace vk::test_certificates
