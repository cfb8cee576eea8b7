/*
 * Chooses a per-user directory for private files and makes sure that it is a real directory,
 * belongs to the effective user and has mode 0700. private_runtime_dir() only computes a path;
 * ensure_private_dir() creates and checks it, and fails rather than use a link or another user's
 * directory.
 */
#include "runtime/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace vk::runtime {
namespace {

std::filesystem::path absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, so the result does not depend on the working directory.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::unexpected<Error> failure(int code, std::string detail) {
  return std::unexpected(Error::io(code, std::move(detail)));
}

std::unexpected<Error> system_failure(const std::filesystem::path& dir, std::string_view action, int code) {
  return failure(code, fmt::format("cannot {} {}: {}", action, dir.string(), std::system_category().message(code)));
}

// Why `info` (from lstat) is not a directory this user may keep private files in, if it is not.
std::optional<Error> refusal(const std::filesystem::path& dir, const struct stat& info) {
  if (S_ISLNK(info.st_mode))
    return Error::io(ENOTDIR, fmt::format("{} is a symbolic link, not a directory", dir.string()));
  if (!S_ISDIR(info.st_mode)) return Error::io(ENOTDIR, fmt::format("{} is not a directory", dir.string()));
  if (info.st_uid != ::geteuid())
    return Error::io(EACCES, fmt::format("{} belongs to another user (uid {})", dir.string(), info.st_uid));
  return std::nullopt;
}

}  // namespace

std::filesystem::path private_runtime_dir(std::string_view name, std::string_view below) {
  if (auto runtime = absolute_from_environment("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / name;
  auto data = absolute_from_environment("XDG_DATA_HOME");
  if (auto home = absolute_from_environment("HOME"); data.empty() && !home.empty()) data = home / ".local" / "share";
  // With only HOME=/home/u set, name "x" and below "run" give /home/u/.local/share/x/run.
  if (!data.empty()) return data / name / below;
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec || temporary.empty()) temporary = "/tmp";
  // The temporary directory is shared between users, so the user id keeps their names apart.
  return temporary / fmt::format("{}-{}", name, ::geteuid());
}

std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error is ignored here because a parent that is still missing makes the mkdir below fail.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // An entry that already exists is accepted for now and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(dir, "create", errno);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return system_failure(dir, "examine", errno);
  if (auto refused = refusal(dir, info)) return std::unexpected(std::move(*refused));
  // Narrowed through a descriptor of the very directory checked above, never through a link.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_failure(dir, "open", errno);
  int failed = 0;
  // Checked again on the descriptor, because the name may have come to mean something else between
  // lstat and open.
  if (::fstat(fd, &info) != 0) {
    // Saved at once, since close() may overwrite errno.
    failed = errno;
  } else if (auto refused = refusal(dir, info)) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    failed = errno;
  }
  ::close(fd);
  if (failed != 0) return system_failure(dir, "make private", failed);
  return {};
}

}  // namespace vk::runtime
