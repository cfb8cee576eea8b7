#pragma once

#include <expected>
#include <string>

namespace vk::test_certificates {

// A certificate authority made on the spot and a server certificate it signed for localhost
// (DNS localhost, IP 127.0.0.1 and ::1), all PEM.
struct Certificates {
  std::string authority;
  std::string server;
  std::string server_key;
};

// The error text names the step that failed.
std::expected<Certificates, std::string> make_certificates();

}  // namespace vk::test_certificates
