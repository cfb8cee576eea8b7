/*
 * Chooses the application's directories and writes files so that readers never see half of one.
 * Each directory comes from an XDG variable or a fallback below the home directory, except the
 * runtime directory, which the runtime library supplies. File writes go through a temporary
 * neighbour that is renamed over the target, and write_file_if_changed skips that work when the
 * content is already there.
 */
#include "shell/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "runtime/private_dir.h"

namespace vk::shell {
namespace {

std::unexpected<Error> io_error(const std::filesystem::path& path, int error) {
  return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", path.string(), std::strerror(error))});
}

std::expected<std::filesystem::path, Error> base(const char* variable, const char* fallback) {
  // Only an absolute path counts; a variable that is unset, empty or relative falls back to the
  // home directory.
  if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected(Error{ErrorCode::Unavailable, "no home directory"});
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, Error> app_dir(const AppInfo& info, AppDir which) {
  struct Place {
    const char* variable;
    const char* fallback;
    const char* below;
  };
  Place place{};
  switch (which) {
    case AppDir::Runtime: return vk::runtime::private_runtime_dir(info.identifier, "run");
    case AppDir::LocalData: place = {"XDG_DATA_HOME", ".local/share", ""}; break;
    case AppDir::Config: place = {"XDG_CONFIG_HOME", ".config", ""}; break;
    case AppDir::Log: place = {"XDG_STATE_HOME", ".local/state", "logs"}; break;
    case AppDir::Cache: place = {"XDG_CACHE_HOME", ".cache", ""}; break;
  }
  auto root = base(place.variable, place.fallback);
  if (!root) return std::unexpected(root.error());
  auto dir = *root / info.identifier;
  // Joining an empty part would leave a trailing slash, and parent_path() would then give the
  // directory itself instead of the one above it.
  return *place.below ? dir / place.below : dir;
}

std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
  auto made = vk::runtime::ensure_private_dir(dir);
  if (!made) {
    // Here the path itself is unsuitable, which callers can tell apart from other I/O failures by
    // the code.
    const bool refused = made.error().os_code() == ENOTDIR || made.error().os_code() == EACCES;
    return std::unexpected(Error{refused ? ErrorCode::InvalidPath : ErrorCode::Io, made.error().detail()});
  }
  return {};
}

std::expected<void, Error> write_file_atomically(const std::filesystem::path& file, std::string_view content,
                                                 mode_t mode) {
  auto temporary = file;
  // The temporary file sits beside the target because rename cannot cross file systems; the
  // process id keeps two processes apart.
  temporary += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(temporary, errno);
  // The umask does not apply to fchmod, so the file gets exactly the requested mode before it
  // appears under its final name.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return io_error(temporary, error);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return io_error(temporary, error);
    }
    // A write may take only part of the data; the loop goes on from there.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return io_error(temporary, error);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return io_error(file, error);
  }
  return {};
}

std::expected<bool, Error> write_file_if_changed(const std::filesystem::path& file, std::string_view content) {
  mode_t mode = 0600;
  // lstat does not follow links, so a symbolic link is not read or compared: the rename replaces
  // the link itself with a regular file of mode 0600.
  if (struct stat info{}; ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // The replacement is a new file, so the old permissions are carried over: 0644 stays 0644.
    mode = info.st_mode & 07777;
    std::ifstream in(file, std::ios::binary);
    std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (existing == content) return false;
  }
  if (auto written = write_file_atomically(file, content, mode); !written) return std::unexpected(written.error());
  return true;
}

// Accepts a name that stays directly inside its directory once joined to it. A NUL is refused
// because C calls would cut the name there.
bool is_single_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vk::shell
