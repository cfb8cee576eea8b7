#include "shell/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vk::shell {
namespace {

std::unexpected<Error> io_error(const std::filesystem::path& path, int error) {
  return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", path.string(), std::strerror(error))});
}

std::expected<std::filesystem::path, Error> base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected(Error{ErrorCode::Unavailable, "no home directory"});
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, Error> app_dir(const AppInfo& info, AppDir which) {
  if (which == AppDir::Runtime) {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value == '/')
      return std::filesystem::path(value) / info.identifier;
    return std::filesystem::temp_directory_path() / fmt::format("{}-{}", info.identifier, ::getuid());
  }
  struct Place {
    const char* variable;
    const char* fallback;
    const char* below;
  };
  static constexpr Place places[] = {
      {"XDG_DATA_HOME", ".local/share", ""}, {"XDG_CONFIG_HOME", ".config", ""}, {"XDG_STATE_HOME", ".local/state", "logs"}};
  const Place& place = places[static_cast<int>(which)];
  auto root = base(place.variable, place.fallback);
  if (!root) return std::unexpected(root.error());
  auto dir = *root / info.identifier;
  return *place.below ? dir / place.below : dir;
}

std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(dir, errno);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return io_error(dir, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    return std::unexpected(Error{ErrorCode::InvalidPath, dir.string() + " is not a directory of this user"});
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return io_error(dir, errno);
  return {};
}

std::expected<void, Error> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  auto temporary = file;
  temporary += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(temporary, errno);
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

bool is_single_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vk::shell
