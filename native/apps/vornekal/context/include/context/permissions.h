#pragma once
// Which plugin and module commands the frontend may call, from which window, web view and origin.
// The manifests and the resolved grants are fixed when the program is built (a build step resolves
// the capability files against the manifests); the authority only answers checks.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::context {

// One plugin's or built-in module's permission manifest. Every command has exactly the two
// permissions "allow-" and "deny-" + the command name with "_" written as "-".
struct Manifest {
  std::string_view key;
  std::span<const std::string_view> commands;
  bool has_default_set;
  std::span<const std::string_view> default_set;  // members: bare identifiers or "key:identifier"
};

// One resolved grant of one command, as the build step wrote it.
struct ResolvedEntryData {
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::string_view remote_pattern;  // empty: the local origin
};

struct AllowedCommandData {
  std::string_view key;  // "plugin:" + plugin or module name + "|" + command
  std::span<const ResolvedEntryData> entries;
};

// The permission data of this build (generated).
std::span<const Manifest> manifest_table() noexcept;
std::span<const AllowedCommandData> allowed_command_data() noexcept;

// The key under which a manifest of the application's own commands would stand.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// A URL pattern of the URL Pattern standard, as far as the grants use it: a literal scheme, a
// wildcard host pattern and an optional literal port; a missing or "/" path, an absent or empty
// query and an absent or empty fragment match anything.
class UrlPattern {
 public:
  static std::optional<UrlPattern> parse(std::string_view source);
  bool matches(std::string_view url) const;
  const std::string& source() const noexcept { return source_; }

 private:
  std::string source_;
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

// Where an invocation comes from: a page of the application's own frontend, or any other page
// with its full URL.
struct Origin {
  bool local;
  std::string url;

  static Origin local_page() { return {true, {}}; }
  static Origin remote_page(std::string url) { return {false, std::move(url)}; }
};

struct ResolvedEntry {
  std::vector<std::string> windows;   // glob patterns over the window label
  std::vector<std::string> webviews;  // glob patterns over the web-view label
  std::optional<UrlPattern> remote;   // none: local origin
  std::optional<std::uint64_t> scope_id;

  bool matches(std::string_view window, std::string_view webview, const Origin& origin) const;
};

class RuntimeAuthority {
 public:
  RuntimeAuthority(std::span<const Manifest> manifests,
                   std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed);

  // Builds the authority from this build's permission data; throws when a fixed pattern does not
  // parse.
  static RuntimeAuthority build();

  // The entries of `command` that allow the invocation; empty means refused.
  std::vector<const ResolvedEntry*> check(std::string_view command, std::string_view window, std::string_view webview,
                                          const Origin& origin) const;

  // Whether a manifest of the application's own commands exists (never in this application).
  bool has_app_manifest() const noexcept;

  std::span<const Manifest> manifests() const noexcept { return manifests_; }
  const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& allowed() const noexcept { return allowed_; }

 private:
  std::span<const Manifest> manifests_;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed_;
};

// The refusal text for a command that the authority does not allow.
std::string not_allowed_by_acl(std::string_view command);

// The calling name prefix of a manifest's commands: "plugin:" + the key without "core:" + "|".
inline std::string calling_prefix(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return "plugin:" + std::string(manifest_key) + "|";
}

// "allow-"/"deny-" + the command name with every "_" written as "-".
inline std::string permission_identifier(std::string_view verb, std::string_view command) {
  std::string identifier = std::string(verb) + "-" + std::string(command);
  for (char& c : identifier)
    if (c == '_') c = '-';
  return identifier;
}

}  // namespace vk::context
