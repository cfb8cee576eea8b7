/*
 * Writes test archives in memory with libarchive, and gets keys, signatures and base64 by running
 * command-line tools. Every tool goes through one runner that throws on failure, so callers see
 * only the output of a successful run. A signing key lives as files in its folder, which the
 * constructor fills if needed and sign() uses again.
 */
#include "update_packages/update_packages.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/process.h"

namespace vk::update_packages {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a tool and answers its standard output; throws with its standard error when it fails.
std::string tool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  // argv is copied, not moved, because the error message still needs argv[0].
  auto done = runtime::run({.argv = argv, .input = std::move(input)});
  if (!done || !done->status.success())
    throw std::runtime_error(argv[0] + " failed: " + (done ? done->err : std::string(done.error().message())));
  return done->out;
}

}  // namespace

std::string make_archive(const std::vector<Entry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // out grows through this callback as compressed blocks arrive; returning the full size tells
  // libarchive that all of it was taken.
  archive_write_open(
      writer, &out, nullptr,
      +[](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.perm);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header comes before the data and states its length, so the size must be known
        // now.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    // A link's content is its target and already stands in the header, so only files have data to
    // write.
    if (e.type == Entry::Type::File) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the archive and the gzip stream into out, so it must come before
  // the return.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

MinisignKey::MinisignKey(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // An existing key is kept, so a second object on the same folder has the same public key.
  if (!fs::exists(dir_ / "key.pub"))
    tool({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  pubkey_ = base64(read_file(dir_ / "key.pub"));
}

std::string MinisignKey::sign(std::string_view content, const std::string& trusted_comment, bool legacy) const {
  const fs::path file = dir_ / "package";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  std::vector<std::string> argv = {"minisign", "-S",          "-s", (dir_ / "key.sec").string(),
                                   "-m",       file.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  tool(argv);
  return base64(read_file(dir_ / "package.minisig"));
}

// -w0 keeps the text on one line, where the tool would otherwise wrap it.
std::string base64(std::string_view bytes) { return tool({"base64", "-w0"}, std::string(bytes)); }
std::string unbase64(std::string_view text) { return tool({"base64", "-d"}, std::string(text)); }

}  // namespace vk::update_packages
