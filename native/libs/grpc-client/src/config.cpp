/*
 * Turns a service and a region into the URI that a backend client connects to. GrpcUri first asks
 * read_variable for the service's override variable and otherwise falls back to default_uri, which
 * joins the host words from the two tables with the build's domain. Variables set for tests shadow
 * the process environment and are guarded by one mutex.
 */
#include "grpc-client/config.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "json/utf8.h"

#ifndef VK_BACKEND_DOMAIN
#error "VK_BACKEND_DOMAIN names the backend's domain; the build sets it"
#endif

namespace vk::grpc_client {
namespace {

struct RegionNames {
  std::string_view name;
  std::string_view host;
};

// Position is the Region value: "Staging" at index 2 becomes Region 2, so the order here must
// follow the enum.
constexpr std::array<RegionNames, 4> kRegions{{{"EU", "eu"}, {"US", "us"}, {"Staging", "staging"}, {"Dev", "dev"}}};

struct ServiceNames {
  std::string_view host;
  std::string_view variable;
};

constexpr std::array<ServiceNames, 3> kServices{{{"assignment", "ASSIGNMENT_GRPC_SERVER_URI"},
                                                 {"event", "EVENT_GRPC_SERVER_URI"},
                                                 {"lockdown", "LOCKDOWN_GRPC_SERVER_URI"}}};

std::mutex g_test_variables_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> g_test_variables;

}  // namespace

std::optional<std::string> read_variable(const std::string& name) {
  {
    std::lock_guard lock(g_test_variables_mutex);
    // An entry holding nullopt still counts as found, so a test can make a variable look unset
    // even when the environment has it.
    if (const auto found = g_test_variables.find(name); found != g_test_variables.end()) return found->second;
  }
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_test_variable(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(g_test_variables_mutex);
  g_test_variables.insert_or_assign(name, std::move(value));
}

void clear_test_variable(const std::string& name) {
  std::lock_guard lock(g_test_variables_mutex);
  g_test_variables.erase(name);
}

// The match is exact and case-sensitive: "EU" gives a region, "eu" gives nullopt.
std::optional<Region> region_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRegions.size(); ++i)
    if (kRegions[i].name == name) return static_cast<Region>(i);
  return std::nullopt;
}

std::string_view region_host(Region region) { return kRegions[static_cast<std::size_t>(region)].host; }

std::string_view service_host(Service service) { return kServices[static_cast<std::size_t>(service)].host; }

std::string_view service_override_variable(Service service) {
  return kServices[static_cast<std::size_t>(service)].variable;
}

std::string_view backend_domain() { return VK_BACKEND_DOMAIN; }

std::string default_uri(Service service, Region region) {
  return fmt::format("https://{}.api.{}.{}", service_host(service), region_host(region), backend_domain());
}

GrpcUri::GrpcUri(Service service, Region region) : service_(service), region_(region) {
  const auto value = read_variable(std::string(service_override_variable(service)));
  // An override that is not valid UTF-8 is passed over in favour of the default.
  cached_uri_ = value && json::valid_utf8(*value) ? *value : default_uri(service, region);
}

}  // namespace vk::grpc_client
