#pragma once
// The fixed configuration and package description the shell is given at start-up. Everything
// here is decided when the program is built; nothing is read at run time.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, without the "-"
  std::string build;  // build metadata, without the "+"

  // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (numbers without leading zeros); none otherwise.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
  // Precedence: major, minor and patch, then the pre-release (a version without one ranks above
  // the same version with one), then the build metadata (a version without any ranks below the
  // same version with some). Identifiers compare one by one: numbers by value, numbers below
  // other identifiers, others by their bytes, and a shorter list below a longer one it begins.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
};

enum class Pattern { Plain };

struct IdentitySettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
};

struct BuildSettings {
  std::string dev_url;        // checked to parse as a URL when the context is built
  std::string frontend_dist;  // the frontend's build output, relative to the application's folder
  std::vector<std::string> before_commands;
  std::vector<std::string> features;
  std::optional<std::string> runner;
  bool remove_unused_commands = false;
};

struct AppSettings {
  std::vector<std::string> windows;  // the shell creates no window from the configuration
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool with_global_script_object = false;
  bool gtk_application_id = false;
};

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::vector<std::pair<std::string, std::string>> headers;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  AssetProtocolSettings asset_protocol;
  Pattern pattern = Pattern::Plain;
  std::vector<std::string> capabilities;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
};

struct AppConfiguration {
  IdentitySettings identity;
  BuildSettings build;
  AppSettings app;
  SecuritySettings security;
  BundleSettings bundle;
  std::map<std::string, nlohmann::ordered_json> plugins;  // plugin name -> its settings
};

struct PackageDescription {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The values chosen for this build (CMake cache values).
namespace build {
extern const std::string_view product_name;
extern const std::string_view version;
extern const std::string_view identifier;
extern const std::string_view backend_domain;
extern const std::string_view update_endpoint_host;
extern const std::string_view updater_pubkey;  // base64 of the minisign public key file
extern const std::string_view frontend_dist;
extern const std::string_view deprecation_salt;  // mixed into the version check's digest
}  // namespace build

AppConfiguration make_configuration();
PackageDescription make_package_description();

}  // namespace vk::context
