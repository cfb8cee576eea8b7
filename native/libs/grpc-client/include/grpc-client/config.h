#pragma once
// The vocabulary of the backend connection: the region the client works in, the services it
// talks to, and the URI under which one service is reached in one region.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vk::grpc_client {

enum class Region { Eu, Us, Staging, Dev };

// The frontend's names "EU", "US", "Staging" and "Dev", matched exactly.
std::optional<Region> region_from_name(std::string_view name);
// The region part of host names and the `region` field of log events: "eu", "us", "staging", "dev".
std::string_view region_host(Region region);

enum class Service { Assignment, Event, Lockdown };

// "assignment", "event", "lockdown".
std::string_view service_host(Service service);
// The environment variable whose value replaces the service's whole URI.
std::string_view service_override_variable(Service service);

// The domain under which every default host lies, fixed when the program is built.
std::string_view backend_domain();

// "https://" + service + ".api." + region + "." + the backend domain.
std::string default_uri(Service service, Region region);

// An environment variable as the backend connection reads it (the service URI overrides,
// SSL_CERT_FILE): its test value when a test gave one, the environment's otherwise; nullopt when
// unset.
std::optional<std::string> read_variable(const std::string& name);

// The value that read_variable yields for `name` from now on (nullopt: unset), whatever the
// environment says. Tests that point the backend connection at a backend of their own give the
// variables here instead of changing the environment: glibc's setenv is not safe against getenv
// on other threads, and gRPC's threads, which run for the life of the process, read the
// environment. The application never sets them.
void set_test_variable(const std::string& name, std::optional<std::string> value);
// Drops the test value of `name`: the environment's counts again.
void clear_test_variable(const std::string& name);

// The address of one service in one region: the override variable's value when it is set and
// valid UTF-8 (used verbatim, even when empty), the default URI otherwise. The variable is read
// (read_variable) at each construction.
class GrpcUri {
 public:
  GrpcUri(Service service, Region region);

  Service service() const { return service_; }
  Region region() const { return region_; }
  const std::string& text() const { return cached_uri_; }

 private:
  Service service_;
  Region region_;
  std::string cached_uri_;
};

}  // namespace vk::grpc_client

template <>
struct fmt::formatter<vk::grpc_client::Region> : fmt::formatter<std::string_view> {
  auto format(vk::grpc_client::Region region, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vk::grpc_client::region_host(region), ctx);
  }
};

template <>
struct fmt::formatter<vk::grpc_client::GrpcUri> : fmt::formatter<std::string_view> {
  auto format(const vk::grpc_client::GrpcUri& uri, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uri.text(), ctx);
  }
};
