// Build-time generator of the application context's fixed data:
//
//   context_gen assets <frontend dir> <out dir> <qualified function name> <brotli quality>
//       compresses every file of the frontend's build output, builds the perfect-hash table and
//       writes <out dir>/assets.bin (paths and bodies back to back), assets.S (which embeds the
//       blob with .incbin) and assets.cpp (the table, reached through the named function).
//   context_gen permissions <out.cpp> <manifest.json>... --capabilities <capability.json>...
//       resolves the capabilities' grants against the manifests into the allowed-command table.
//   context_gen icon <icon.png> <out.cpp>
//       decodes the 32x32 PNG icon into RGBA pixels.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/perfect_hash.h"
#include "context/permissions.h"

namespace fs = std::filesystem;
using vk::context::Displacement;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write " + path.string());
}

// A C++ string literal of `text`, every byte outside printable ASCII written as an octal escape.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// ----------------------------------------------------------------------------------------------
// Assets

std::string brotli_compress(const std::string& data, int quality) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22);
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t available_in = data.size();
  while (true) {
    std::size_t available_out = 0;
    if (!BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, nullptr,
                                     nullptr))
      fail("brotli compression failed");
    std::size_t produced = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(encoder, &produced);
    out.append(reinterpret_cast<const char*>(chunk), produced);
    if (BrotliEncoderIsFinished(encoder)) break;
  }
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

struct PerfectHashTable {
  std::uint64_t key;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_to_key;  // key index held by each slot
};

// Hash-and-displace: buckets of about five keys, the largest placed first, each bucket's
// displacement pair searched until all its keys land on free slots.
std::optional<PerfectHashTable> try_perfect_hash(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = (n + 4) / 5;
  std::vector<vk::context::PerfectHashes> hashes;
  for (const auto& key : keys) hashes.push_back(vk::context::perfect_hashes(hash_key, key));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHashTable table{hash_key, std::vector<Displacement>(bucket_count), std::vector<std::size_t>(n, n)};
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  for (const std::size_t b : order) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        std::vector<std::pair<std::size_t, std::size_t>> chosen;
        for (const std::size_t k : buckets[b]) {
          const std::size_t slot = vk::context::displaced_slot(hashes[k], {d1, d2}, n);
          if (table.slot_to_key[slot] != n || tried[slot] == generation) break;
          tried[slot] = generation;
          chosen.emplace_back(slot, k);
        }
        if (chosen.size() != buckets[b].size()) continue;
        table.displacements[b] = {d1, d2};
        for (const auto& [slot, k] : chosen) table.slot_to_key[slot] = k;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return table;
}

PerfectHashTable perfect_hash(const std::vector<std::string>& keys) {
  // A fixed sequence of candidate keys keeps the build reproducible.
  std::uint64_t state = 0x5eed5eed5eed5eedULL;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    if (auto table = try_perfect_hash(keys, z ^ (z >> 31))) return std::move(*table);
  }
  fail("no perfect hash found");
}

void split_qualified(const std::string& qualified, std::string& ns, std::string& name) {
  const std::size_t at = qualified.rfind("::");
  if (at == std::string::npos) fail("function name must be namespace-qualified: " + qualified);
  ns = qualified.substr(0, at);
  name = qualified.substr(at + 2);
}

void generate_assets(const fs::path& input, const fs::path& out_dir, const std::string& function, int quality) {
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(input))
    if (item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) fail("no files in " + input.string());

  std::vector<std::string> paths, contents;
  for (const auto& file : files) {
    paths.push_back("/" + fs::relative(file, input).generic_string());
    contents.push_back(read_file(file));
  }
  const PerfectHashTable table = perfect_hash(paths);

  std::string blob;
  std::ostringstream slots;
  std::map<std::string, std::pair<std::size_t, std::size_t>> stored;  // content -> body offset, size
  for (const std::size_t k : table.slot_to_key) {
    const std::size_t path_offset = blob.size();
    blob += paths[k];
    auto found = stored.find(contents[k]);
    if (found == stored.end()) {
      const std::string body = brotli_compress(contents[k], quality);
      found = stored.emplace(contents[k], std::pair{blob.size(), body.size()}).first;
      blob += body;
    }
    slots << "    {" << path_offset << "u, " << paths[k].size() << "u, " << found->second.first << "u, "
          << found->second.second << "u},\n";
  }
  if (blob.size() > 0xffffffffu) fail("frontend too large for 32-bit offsets");

  std::ostringstream hashes;
  for (std::size_t k = 0; k < paths.size(); ++k)
    if (paths[k].ends_with(".js"))
      hashes << "    {ScriptHashKind::Script, " << literal(sha256_source(contents[k])) << "},\n";

  std::string ns, name;
  split_qualified(function, ns, name);
  const std::string symbol = "vk_assets_blob_" + name;
  const fs::path blob_path = fs::absolute(out_dir / "assets.bin");
  write_file(blob_path, blob);
  write_file(out_dir / "assets.S", ".section .rodata\n.global " + symbol + "\n.type " + symbol + ", @object\n" +
                                       symbol + ":\n.incbin " + literal(blob_path.string()) + "\n.size " + symbol +
                                       ", . - " + symbol + "\n.section .note.GNU-stack,\"\",@progbits\n");

  std::ostringstream cpp;
  cpp << "// Generated from the frontend's build output; do not edit.\n"
      << "#include \"context/asset_table.h\"\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n"
      << "namespace " << ns << " {\nnamespace {\n\nusing vk::context::AssetSlot;\nusing vk::context::AssetTable;\n"
      << "using vk::context::Displacement;\nusing vk::context::ScriptHash;\nusing vk::context::ScriptHashKind;\n\n"
      << "constexpr Displacement kDisplacements[] = {\n";
  for (const auto& d : table.displacements) cpp << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  cpp << "};\n\nconstexpr AssetSlot kSlots[] = {\n" << slots.str() << "};\n\n";
  const bool any_hash = !hashes.str().empty();
  if (any_hash) cpp << "constexpr ScriptHash kScriptHashes[] = {\n" << hashes.str() << "};\n\n";
  cpp << "constexpr AssetTable kTable(AssetTable::Data{" << symbol << ", 0x" << std::hex << table.key << std::dec
      << "ULL, kDisplacements, kSlots, " << (any_hash ? "kScriptHashes" : "{}") << ", {}, {}});\n\n"
      << "}  // namespace\n\nconst AssetTable& " << name << "() noexcept { return kTable; }\n\n}  // namespace " << ns
      << "\n";
  write_file(out_dir / "assets.cpp", cpp.str());
}

// ----------------------------------------------------------------------------------------------
// Permissions

struct ManifestSource {
  std::string key;
  std::vector<std::string> commands;
  std::optional<std::vector<std::string>> default_set;
};

struct Grant {
  std::vector<std::string> windows, webviews;
  std::string remote;  // empty: local
};

std::vector<std::string> strings(const nlohmann::json& array) { return array.get<std::vector<std::string>>(); }

class Resolver {
 public:
  explicit Resolver(std::vector<ManifestSource> manifests) {
    for (auto& m : manifests) manifests_.emplace(m.key, std::move(m));
  }

  // The commands (calling names) a permission reference stands for: "key:identifier".
  void expand(const std::string& reference, std::vector<std::string>& commands) const {
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string::npos) fail("permission reference without a manifest key: " + reference);
    expand_in(manifest(reference.substr(0, colon)), reference.substr(colon + 1), commands);
  }

  const std::map<std::string, ManifestSource>& manifests() const { return manifests_; }

 private:
  const ManifestSource& manifest(const std::string& key) const {
    const auto found = manifests_.find(key);
    if (found == manifests_.end()) fail("unknown manifest " + key);
    return found->second;
  }

  void expand_in(const ManifestSource& m, const std::string& identifier, std::vector<std::string>& commands) const {
    if (identifier == "default") {
      if (!m.default_set) fail(m.key + " has no default set");
      for (const auto& member : *m.default_set) {
        if (member.find(':') != std::string::npos)
          expand(member, commands);
        else
          expand_in(m, member, commands);
      }
      return;
    }
    for (const auto& command : m.commands) {
      if (vk::context::permission_identifier("allow", command) == identifier) {
        commands.push_back(vk::context::calling_prefix(m.key) + command);
        return;
      }
      if (vk::context::permission_identifier("deny", command) == identifier)
        fail("deny permissions are not granted in this application: " + m.key + ":" + identifier);
    }
    fail("unknown permission " + m.key + ":" + identifier);
  }

  std::map<std::string, ManifestSource> manifests_;
};

// Declares a constant array of `items` and returns its name; an empty list is the empty span.
std::string string_array(const std::string& name, const std::vector<std::string>& items, std::ostream& out) {
  if (items.empty()) return "{}";
  out << "constexpr std::string_view " << name << "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << literal(items[i]);
  out << "};\n";
  return name;
}

void generate_permissions(const fs::path& out_path, const std::vector<fs::path>& manifest_files,
                          const std::vector<fs::path>& capability_files) {
  std::vector<ManifestSource> sources;
  for (const auto& file : manifest_files) {
    const auto json = nlohmann::json::parse(read_file(file));
    ManifestSource m{json.at("key"), strings(json.at("commands")), std::nullopt};
    if (json.contains("default")) m.default_set = strings(json.at("default"));
    sources.push_back(std::move(m));
  }
  const Resolver resolver(std::move(sources));

  // Capabilities in the order given; within one, the local origin before the remote patterns.
  std::map<std::string, std::vector<Grant>> allowed;
  for (const auto& file : capability_files) {
    const auto json = nlohmann::json::parse(read_file(file));
    std::vector<Grant> grants;
    if (json.at("local").get<bool>()) grants.push_back({strings(json.at("windows")), strings(json.at("webviews")), {}});
    for (const auto& pattern : strings(json.at("remote")))
      grants.push_back({strings(json.at("windows")), strings(json.at("webviews")), pattern});
    for (const auto& reference : strings(json.at("permissions"))) {
      std::vector<std::string> commands;
      resolver.expand(reference, commands);
      for (const auto& command : commands)
        for (const auto& grant : grants) allowed[command].push_back(grant);
    }
  }

  std::ostringstream out;
  out << "// Generated from the permission manifests and capabilities; do not edit.\n"
      << "#include \"context/permissions.h\"\n\nnamespace vk::context {\nnamespace {\n\n";
  std::size_t index = 0;
  std::ostringstream manifests;
  for (const auto& [key, m] : resolver.manifests()) {
    const std::string id = std::to_string(index++);
    const std::string commands = string_array("kCommands" + id, m.commands, out);
    const std::string defaults = string_array("kDefault" + id, m.default_set.value_or(std::vector<std::string>{}), out);
    manifests << "    {" << literal(key) << ", " << commands << ", " << (m.default_set ? "true" : "false") << ", "
              << defaults << "},\n";
  }
  std::map<std::vector<std::string>, std::string> label_lists;
  const auto labels = [&](const std::vector<std::string>& list) {
    const auto found = label_lists.find(list);
    if (found != label_lists.end()) return found->second;
    return label_lists[list] = string_array("kLabels" + std::to_string(label_lists.size()), list, out);
  };
  std::ostringstream entries, commands;
  for (const auto& [command, grants] : allowed) {
    const std::string name = "kEntries" + std::to_string(index++);
    std::ostringstream list;
    for (const auto& grant : grants)
      list << "    {" << labels(grant.windows) << ", " << labels(grant.webviews) << ", " << literal(grant.remote)
           << "},\n";
    entries << "constexpr ResolvedEntryData " << name << "[] = {\n" << list.str() << "};\n";
    commands << "    {" << literal(command) << ", " << name << "},\n";
  }
  out << "\nconstexpr Manifest kManifests[] = {\n"
      << manifests.str() << "};\n\n"
      << entries.str() << "\nconstexpr AllowedCommandData kAllowed[] = {\n"
      << commands.str() << "};\n\n}  // namespace\n\n"
      << "std::span<const Manifest> manifest_table() noexcept { return kManifests; }\n"
      << "std::span<const AllowedCommandData> allowed_command_data() noexcept { return kAllowed; }\n\n"
      << "}  // namespace vk::context\n";
  write_file(out_path, out.str());
}

// ----------------------------------------------------------------------------------------------
// Icon

void generate_icon(const fs::path& png, const fs::path& out_path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) fail("cannot decode " + png.string() + ": " + (error ? error->message : "unknown error"));
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (width != 32 || height != 32 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3)
    fail("the icon must be a 32x32 PNG with 8-bit channels");
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ostringstream out;
  out << "// Generated from " << png.filename().string() << "; do not edit.\n"
      << "#include \"context/app_context.h\"\n\nnamespace vk::context {\nnamespace {\n\n"
      << "alignas(4) constexpr std::uint8_t kPixels[] = {";
  for (int y = 0; y < height; ++y) {
    out << "\n   ";
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      out << " " << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2]) << ", " << (channels == 4 ? int(p[3]) : 255)
          << ",";
    }
  }
  out << "\n};\n\n}  // namespace\n\nIcon default_window_icon() noexcept { return {32, 32, kPixels}; }\n\n"
      << "}  // namespace vk::context\n";
  g_object_unref(pixbuf);
  write_file(out_path, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 5 && args[0] == "assets") {
      generate_assets(args[1], args[2], args[3], std::stoi(args[4]));
    } else if (args.size() >= 2 && args[0] == "permissions") {
      const auto split = std::find(args.begin() + 2, args.end(), "--capabilities");
      generate_permissions(args[1], {args.begin() + 2, split}, {split == args.end() ? split : split + 1, args.end()});
    } else if (args.size() == 3 && args[0] == "icon") {
      generate_icon(args[1], args[2]);
    } else {
      std::cerr << "usage: context_gen assets|permissions|icon ...\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "context_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
