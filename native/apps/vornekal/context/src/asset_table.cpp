/*
 * Looks up embedded files and page script hashes through the perfect hash. Any text hashes to some
 * slot, so each lookup compares the stored key before trusting the result. Entries are views into
 * the table's blob; bytes are copied only when a provider or caller asks for a body.
 */
#include "context/asset_table.h"

namespace vk::context {

// The slot must be below the slot count; nothing is checked here.
AssetEntry AssetTable::entry_at(std::size_t slot) const noexcept {
  const AssetSlot& s = data_.slots[slot];
  return {std::string_view(reinterpret_cast<const char*>(data_.blob + s.path_offset), s.path_size),
          std::span<const std::uint8_t>(data_.blob + s.body_offset, s.body_size)};
}

std::optional<AssetEntry> AssetTable::find(std::string_view path) const noexcept {
  const auto slot = perfect_hash_slot(data_.hash_key, data_.displacements, data_.slots.size(), path);
  if (!slot) return std::nullopt;
  AssetEntry entry = entry_at(*slot);
  if (entry.path != path) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  if (!find(path)) return std::nullopt;
  // The provider searches the same table, so after the check above its result can be dereferenced.
  return shell::decoded_body(*AssetTableProvider(*this).get(path));
}

std::optional<shell::Asset> AssetTableProvider::get(std::string_view path) const {
  const auto entry = table_.find(path);
  if (!entry) return std::nullopt;
  return shell::Asset{{entry->body.begin(), entry->body.end()}, {}, shell::Asset::Encoding::Brotli};
}

std::vector<AssetEntry> AssetTable::entries() const {
  std::vector<AssetEntry> all;
  all.reserve(data_.slots.size());
  for (std::size_t slot = 0; slot < data_.slots.size(); ++slot) all.push_back(entry_at(slot));
  return all;
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page) const {
  std::vector<ScriptHash> hashes(data_.script_hashes.begin(), data_.script_hashes.end());
  const auto slot = perfect_hash_slot(data_.hash_key, data_.page_displacements, data_.page_hashes.size(), page);
  // A page without hashes of its own still gets the shared ones.
  if (slot && data_.page_hashes[*slot].page == page) {
    const auto own = data_.page_hashes[*slot].hashes;
    hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

}  // namespace vk::context
