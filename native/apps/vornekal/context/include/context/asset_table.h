#pragma once
// The embedded web frontend: every file of the frontend's build output, brotli-compressed, in a
// perfect-hash table that lies in read-only data. A lookup hashes once, divides twice and compares
// one path; nothing is copied or allocated until a body is decompressed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/perfect_hash.h"
#include "shell/assets.h"

namespace vk::context {

// One file of the table: its path ("/" + its path inside the build output) and its body, one
// complete Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> body;
};

enum class ScriptHashKind { Script, Style };

// A content-security-policy source for one script or style: "'sha256-" + base64 digest + "'".
struct ScriptHash {
  ScriptHashKind kind;
  std::string_view source;
};

// Where one entry's path and body lie inside the table's blob.
struct AssetSlot {
  std::uint32_t path_offset;
  std::uint32_t path_size;
  std::uint32_t body_offset;
  std::uint32_t body_size;
};

// One page's own script hashes in the per-page map.
struct PageScriptHashes {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};

class AssetTable {
 public:
  struct Data {
    const std::uint8_t* blob;
    std::uint64_t hash_key;
    std::span<const Displacement> displacements;
    std::span<const AssetSlot> slots;
    std::span<const ScriptHash> script_hashes;
    std::span<const Displacement> page_displacements;
    std::span<const PageScriptHashes> page_hashes;
  };

  constexpr explicit AssetTable(const Data& data) noexcept : data_(data) {}

  // The entry whose path equals `path` byte for byte.
  std::optional<AssetEntry> find(std::string_view path) const noexcept;

  // The whole file, decompressed into a new buffer; none when the path is not held or the body
  // does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every (path, stored body) pair in slot order; a shared body appears under each of its paths.
  std::vector<AssetEntry> entries() const;

  // The page-independent script hashes followed by those of `page`.
  std::vector<ScriptHash> script_hashes(std::string_view page) const;

 private:
  AssetEntry entry_at(std::size_t slot) const noexcept;

  Data data_;
};

// The table as the shell's asset provider: bodies handed over still compressed, for the shell's
// custom scheme, which applies the request-path rule and its fallbacks.
class AssetTableProvider : public shell::AssetProvider {
 public:
  explicit AssetTableProvider(const AssetTable& table) : table_(table) {}
  std::optional<shell::Asset> get(std::string_view path) const override;

 private:
  const AssetTable& table_;
};

}  // namespace vk::context
