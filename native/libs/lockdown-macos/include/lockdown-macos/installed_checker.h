#pragma once

// Whether the application runs from an installed copy rather than from a mounted volume (a disk
// image or an external disk).

#include <expected>
#include <string>
#include <string_view>

namespace vk::lockdown_macos {

// False when the executable's path begins with "/Volumes/" (bytes, case-sensitive, not
// resolved); "Failed to get current executable path: " and the system's text when there is none.
std::expected<bool, std::string> is_installed();
bool is_installed_path(std::string_view path);

}  // namespace vk::lockdown_macos
