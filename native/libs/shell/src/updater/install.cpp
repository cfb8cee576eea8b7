// Installing a package: its archive is extracted into a staging folder beside the application's
// folder, and the staging folder then takes the application folder's place by rename.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/updater.h"
#include "tracing/tracing.h"

namespace vk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "shell::updater";

std::unexpected<Error> failure(std::string detail) {
  return std::unexpected(Error{ErrorCode::InstallFailed, std::move(detail)});
}

// A path inside the package as given, made relative and plain: none when it is absolute or climbs
// out with "..". "./a/b" gives "a/b"; "." and "./" give the empty path (the root itself).
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// Whether a link at `link` (relative to the root) pointing to `target` stays inside the root.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : link.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::expected<void, Error> extract(std::span<const std::uint8_t> bytes, const fs::path& root) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return failure(fmt::format("the package is not an archive: {}", archive_error_string(reader.get())));

  Writer writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::size_t files = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read < ARCHIVE_WARN)
      return failure(fmt::format("the package is not a readable archive: {}", archive_error_string(reader.get())));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name ? raw_name : "";
    const auto path = inside_path(name);
    if (!path) return failure(fmt::format("the package holds a path outside its folder: {}", name));
    if (path->empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const auto linked = inside_path(hardlink);
      if (!linked || linked->empty()) return failure(fmt::format("the package links outside its folder: {}", name));
      archive_entry_set_hardlink(entry, (root / *linked).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*path, target))
        return failure(fmt::format("the package links outside its folder: {}", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return failure(fmt::format("the package holds an entry that is neither file, folder nor link: {}", name));
    }
    archive_entry_set_pathname(entry, (root / *path).c_str());
    // Nobody but the owner may change what is installed, and no set-id bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return failure(fmt::format("{}: {}", name, archive_error_string(writer.get())));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int data = ARCHIVE_OK;
    while ((data = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return failure(fmt::format("{}: {}", name, archive_error_string(writer.get())));
    }
    if (data != ARCHIVE_EOF) return failure(fmt::format("{}: {}", name, archive_error_string(reader.get())));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return failure(fmt::format("{}: {}", name, archive_error_string(writer.get())));
    ++files;
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return failure(archive_error_string(writer.get()));
  if (files == 0) return failure("the package holds no files");
  return {};
}

// A new, empty folder beside `target` whose name starts with `prefix`.
std::expected<fs::path, Error> sibling_folder(const fs::path& parent, const std::string& prefix) {
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return failure(fmt::format("cannot make a folder in {}: {}", parent.string(), std::strerror(errno)));
  return fs::path(name);
}

}  // namespace

std::expected<void, Error> install_archive(std::span<const std::uint8_t> archive, const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  // Resolved, so that no link on the way leads the extraction elsewhere.
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return failure(fmt::format("cannot reach {}: {}", target.parent_path().string(), ec.message()));
  const std::string name = target.filename().string();
  if (name.empty() || name == "..") return failure(fmt::format("{} is not a folder to install into", dir.string()));
  target = parent / name;

  const auto staging = sibling_folder(parent, "." + name + ".staging-");
  if (!staging) return std::unexpected(staging.error());
  auto drop_staging = [&] { fs::remove_all(*staging, ec); };
  if (auto extracted = extract(archive, *staging); !extracted) {
    drop_staging();
    return extracted;
  }

  const bool replacing = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  std::optional<fs::path> old;
  if (replacing) {
    auto folder = sibling_folder(parent, "." + name + ".old-");
    if (!folder) {
      drop_staging();
      return std::unexpected(folder.error());
    }
    // Onto the empty folder just made, so that the old one keeps a name of its own.
    if (::rename(target.c_str(), folder->c_str()) != 0) {
      const int error = errno;
      fs::remove(*folder, ec);
      drop_staging();
      return failure(fmt::format("cannot move {} aside: {}", target.string(), std::strerror(error)));
    }
    old = *folder;
  }
  if (::rename(staging->c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (old && ::rename(old->c_str(), target.c_str()) != 0)
      VK_ERROR(kTarget, "the previous application folder stays aside", tracing::field("path", old->string()));
    drop_staging();
    return failure(fmt::format("cannot put the new folder in place of {}: {}", target.string(), std::strerror(error)));
  }
  if (old) {
    fs::remove_all(*old, ec);
    if (ec) VK_WARN(kTarget, "the previous application folder was not removed", tracing::field("path", old->string()),
                    tracing::field("error", ec.message()));
  }
  return {};
}

}  // namespace vk::shell
