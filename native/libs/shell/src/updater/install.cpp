// Installing a package: its archive is extracted into a staging folder beside the application's
// folder, and the staging folder then takes the application folder's place by rename.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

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

// Links followed while resolving one path before it counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// Where `target`, read from the folder `from` (both relative to `root`), leads once every link
// already on disk along the way is followed; none when it leaves the root or the links loop. A name
// not on disk yet counts as a plain folder.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& from, std::string_view target, int& hops) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<fs::path> at(from.begin(), from.end());
  std::erase_if(at, [](const fs::path& part) { return part.empty() || part == "."; });
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = root;
    for (const auto& step : at) here /= step;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
    if (++hops > kMaxLinkHops) return std::nullopt;
    const fs::path text = fs::read_symlink(here, ec);
    if (ec) return std::nullopt;
    at.pop_back();
    fs::path parent;
    for (const auto& step : at) parent /= step;
    const auto resolved = resolve_inside(root, parent, text.native(), hops);
    if (!resolved) return std::nullopt;
    at.assign(resolved->begin(), resolved->end());
  }
  fs::path out;
  for (const auto& step : at) out /= step;
  return out;
}

std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& from, std::string_view target) {
  int hops = 0;
  return resolve_inside(root, from, target, hops);
}

// Every link under `root` must stay inside it as the folder finally stands: a later entry can turn
// a link that stayed inside when it was written into one that leaves ("a -> b/.." before "b -> .").
std::expected<void, Error> links_stay_inside(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> links;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_symlink(ec)) links.push_back(it->path().lexically_relative(root));
  if (ec) return failure(fmt::format("cannot read {}: {}", root.string(), ec.message()));
  // In name order, so that the same package always fails on the same link.
  std::ranges::sort(links);
  for (const auto& link : links) {
    const fs::path text = fs::read_symlink(root / link, ec);
    if (ec || !resolve_inside(root, link.parent_path(), text.native()))
      return failure(fmt::format("the package links outside its folder: {}", link.string()));
  }
  return {};
}

// The reason libarchive gives for its last failure; it does not always give one.
std::string reason(archive* a) {
  if (const char* text = archive_error_string(a); text != nullptr && *text != '\0') return text;
  if (const int error = archive_errno(a); error > 0) return std::strerror(error);
  return "libarchive gave no reason";
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Extracts the archive that `open` opens on a reader into `root`, refusing anything that would
// land or lead outside it.
std::expected<void, Error> extract(const std::function<int(archive*)>& open, const fs::path& root) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (open(reader.get()) != ARCHIVE_OK)
    return failure(fmt::format("the package is not an archive: {}", reason(reader.get())));

  Writer writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::size_t files = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read < ARCHIVE_WARN)
      return failure(fmt::format("the package is not a readable archive: {}", reason(reader.get())));
    // A copy: the entry's own text goes when the entry is renamed below.
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto path = inside_path(name);
    if (!path) return failure(fmt::format("the package holds a path outside its folder: {}", name));
    if (path->empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      // libarchive refuses a hard link whose target passes through a link of the package.
      const auto linked = inside_path(hardlink);
      if (!linked || linked->empty()) return failure(fmt::format("the package links outside its folder: {}", name));
      archive_entry_set_hardlink(entry, (root / *linked).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !resolve_inside(root, path->parent_path(), target))
        return failure(fmt::format("the package links outside its folder: {}", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return failure(fmt::format("the package holds an entry that is neither file, folder nor link: {}", name));
    }
    archive_entry_set_pathname(entry, (root / *path).c_str());
    // Nobody but the owner may change what is installed, and no set-id bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return failure(fmt::format("{}: {}", name, reason(writer.get())));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int data = ARCHIVE_OK;
    while ((data = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return failure(fmt::format("{}: {}", name, reason(writer.get())));
    }
    if (data != ARCHIVE_EOF) return failure(fmt::format("{}: {}", name, reason(reader.get())));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return failure(fmt::format("{}: {}", name, reason(writer.get())));
    ++files;
  }
  if (files == 0) return failure("the package holds no files");
  // Before the folders get their final modes at close, which may keep their owner out.
  if (auto inside = links_stay_inside(root); !inside) return inside;
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return failure(reason(writer.get()));
  return {};
}

// A new, empty folder beside `target` whose name starts with `prefix`.
std::expected<fs::path, Error> sibling_folder(const fs::path& parent, const std::string& prefix) {
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return failure(fmt::format("cannot make a folder in {}: {}", parent.string(), std::strerror(errno)));
  return fs::path(name);
}

// The mode the installed folder gets: the one it had, or what a new application folder has.
mode_t folder_mode(const fs::path& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return status.st_mode & 0755;
  return 0755;
}

std::expected<void, Error> install(const std::function<int(archive*)>& open, const fs::path& dir) {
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
  if (auto extracted = extract(open, *staging); !extracted) {
    drop_staging();
    return extracted;
  }
  // The staging folder was made private; the application folder keeps its own mode.
  if (::chmod(staging->c_str(), folder_mode(target)) != 0) {
    const int error = errno;
    drop_staging();
    return failure(fmt::format("cannot set the mode of {}: {}", staging->string(), std::strerror(error)));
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
    if (ec)
      VK_WARN(kTarget, "the previous application folder was not removed", tracing::field("path", old->string()),
              tracing::field("error", ec.message()));
  }
  return {};
}

}  // namespace

std::expected<void, Error> install_archive(std::span<const std::uint8_t> bytes, const fs::path& dir) {
  return install([&](archive* reader) { return archive_read_open_memory(reader, bytes.data(), bytes.size()); }, dir);
}

std::expected<void, Error> install_archive(const Package& package, const fs::path& dir) {
  if (::lseek(package.fd(), 0, SEEK_SET) != 0)
    return failure(fmt::format("cannot read the package: {}", std::strerror(errno)));
  return install([&](archive* reader) { return archive_read_open_fd(reader, package.fd(), 1 << 20); }, dir);
}

}  // namespace vk::shell
