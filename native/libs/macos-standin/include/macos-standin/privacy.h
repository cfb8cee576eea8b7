#pragma once

// The privacy permissions that the person at the machine grants in System Settings: accessibility
// (AXIsProcessTrusted) and automation (Apple events to other applications, which `osascript`
// sends). Here System Settings is the stand-in's own small window, the program `system-settings`
// in the tool folder, which `open` starts for a privacy pane's address. A grant is kept per user
// across starts as a file (0600) in the folder `privacy` (0700) of the tools' state folder.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::macos_standin {

enum class Privacy { accessibility, automation };
inline constexpr Privacy kPrivacyPanes[] = {Privacy::accessibility, Privacy::automation};

// "Accessibility" or "Automation": the pane's name, also its file's name.
std::string_view privacy_name(Privacy privacy);
std::optional<Privacy> privacy_named(std::string_view name);
// The privacy pane a System Settings address opens ("x-apple.systempreferences:...?Privacy_Automation").
std::optional<Privacy> privacy_pane(std::string_view address);

std::filesystem::path privacy_directory(const std::filesystem::path& state);

// Whether the permission is granted in the tools' state folder (state_directory()).
bool is_granted(Privacy privacy);
// Grants or withdraws it there, as the settings window's switch does; the error text says why not.
std::expected<void, std::string> set_granted(Privacy privacy, bool granted);

// The settings window of a pane holds a lock on this file while it is open, so that a second
// `open` of the pane brings the open window forward instead of making another.
std::filesystem::path settings_window_lock(const std::filesystem::path& state, Privacy privacy);
// The process showing the pane's settings window for `state`, if one does.
std::optional<pid_t> settings_window_process(const std::filesystem::path& state, Privacy privacy);

}  // namespace vk::macos_standin
