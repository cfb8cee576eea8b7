#include "lockdown-ipc/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vk::lockdown_ipc {
namespace {

std::mutex directory_mutex;
std::filesystem::path directory_setting;  // empty: not chosen yet

std::filesystem::path from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path default_socket_directory() {
  if (auto runtime = from_environment("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / "vornekal";
  if (auto data = from_environment("XDG_DATA_HOME"); !data.empty()) return data / "vornekal" / "ipc";
  if (auto home = from_environment("HOME"); !home.empty()) return home / ".local" / "share" / "vornekal" / "ipc";
  return "/tmp/vornekal-" + std::to_string(geteuid());
}

std::filesystem::path socket_directory() {
  std::lock_guard lock(directory_mutex);
  if (directory_setting.empty()) directory_setting = default_socket_directory();
  return directory_setting;
}

void set_socket_directory(std::filesystem::path directory) {
  std::lock_guard lock(directory_mutex);
  directory_setting = std::move(directory);
}

std::string socket_path(std::string_view endpoint) {
  if (endpoint.find('/') != std::string_view::npos) return std::string(endpoint);
  return (socket_directory() / (std::string(endpoint) + ".sock")).string();
}

std::expected<void, IpcError> prepare_private_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), ec);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IpcError(IoError::from_os(errno)));
  struct stat info{};
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(IpcError(IoError::from_os(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(IpcError(IoError::from_os(ENOTDIR)));
  if (info.st_uid != geteuid()) return std::unexpected(IpcError(IoError::from_os(EACCES)));
  if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(IpcError(IoError::from_os(errno)));
  }
  return {};
}

}  // namespace vk::lockdown_ipc
