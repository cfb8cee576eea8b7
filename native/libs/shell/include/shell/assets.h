#pragma once
// The application's own files, served on the shell's asset scheme.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {

struct Asset {
  enum class Encoding { Identity, Brotli };
  std::vector<std::uint8_t> bytes;
  std::string mime_type;  // empty: the shell derives it from the path
  Encoding encoding = Encoding::Identity;
};

// Looks files up by their path ("/index.html"), compared byte for byte.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// Files held in memory, for tests and small pages.
class MemoryAssets : public AssetProvider {
 public:
  MemoryAssets& add(std::string path, std::string_view body, std::string mime_type = {});
  std::optional<Asset> get(std::string_view path) const override;

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

// Applies the request-path rule: drop one trailing "/", percent-decode (invalid UTF-8 becomes
// U+FFFD), drop one leading "/" (empty means "index.html"), then try the key, the key + ".html",
// the key + "/index.html" and last "/index.html". Gives the path served, or nothing.
struct ResolvedAsset {
  std::string path;
  Asset asset;
};
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path);

// The body ready to serve: decompressed when it is stored as Brotli; nothing when that fails.
std::optional<std::vector<std::uint8_t>> decoded_body(const Asset& asset);
// A MIME type from a path's extension ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view path);

std::string percent_decode(std::string_view text);

}  // namespace vk::shell
