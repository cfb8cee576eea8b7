#include "lockdown-macos/installed_checker.h"

#include "macos-standin/system.h"

namespace vk::lockdown_macos {

bool is_installed_path(std::string_view path) { return !path.starts_with("/Volumes/"); }

std::expected<bool, std::string> is_installed() {
  const auto path = macos_standin::current_executable_path();
  if (!path) return std::unexpected("Failed to get current executable path: " + path.error());
  // Bytes that are not UTF-8 do not change what the first nine bytes say.
  return is_installed_path(path->native());
}

}  // namespace vk::lockdown_macos
