/*
 * Turns endpoint names into socket paths inside one process-wide directory. The directory is
 * settled on first use unless a caller has set it before; a mutex guards it, since any thread may
 * ask.
 */
#include "lockdown-ipc/endpoint.h"

#include <mutex>

#include "runtime/private_dir.h"

namespace vk::lockdown_ipc {
namespace {

std::mutex directory_mutex;
std::filesystem::path directory_setting;  // empty: not chosen yet

}  // namespace

std::filesystem::path default_socket_directory() { return runtime::private_runtime_dir("vornekal", "ipc"); }

std::filesystem::path socket_directory() {
  std::lock_guard lock(directory_mutex);
  if (directory_setting.empty()) directory_setting = default_socket_directory();
  return directory_setting;
}

// Paths handed out earlier keep the old directory. An empty path brings the default back at the
// next lookup.
void set_socket_directory(std::filesystem::path directory) {
  std::lock_guard lock(directory_mutex);
  directory_setting = std::move(directory);
}

// A slash marks a full path, returned unchanged; `updates` becomes `updates.sock` in the
// directory.
std::string socket_path(std::string_view endpoint) {
  if (endpoint.find('/') != std::string_view::npos) return std::string(endpoint);
  return (socket_directory() / (std::string(endpoint) + ".sock")).string();
}

std::expected<void, IpcError> prepare_private_directory(const std::filesystem::path& directory) {
  if (auto made = runtime::ensure_private_dir(directory); !made)
    return std::unexpected(IpcError(IoError::from_os(made.error().os_code())));
  return {};
}

}  // namespace vk::lockdown_ipc
