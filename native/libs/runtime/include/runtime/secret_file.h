#pragma once
// Per-installation secrets kept in files of this user's private folders: 64 random printable
// characters, created on first use and read back on every later one. The recovery log's passphrase
// and the frontend's settings-store secret are both kept this way.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace vk::runtime {

inline constexpr std::size_t kSecretSize = 64;

// True when `text` has the shape of a secret: exactly kSecretSize characters from '!' to '~'.
bool is_secret(std::string_view text);

// Replaces the file `name` in the folder open as `folder_fd` with `bytes` (mode 0600): written to a
// temporary file, synced, renamed over the old one, and the folder synced. A link at either name is
// replaced, never followed. `folder` only names the folder in error texts.
std::expected<void, Error> replace_file_at(int folder_fd, const std::filesystem::path& folder, const std::string& name,
                                           std::string_view bytes);

// The secret in the file `name` of the folder open as `folder_fd`, created (0600, atomically, never
// over a file that appeared meanwhile) when there is none. A file of another user, a link, or a file
// that does not hold a secret is refused rather than replaced: values sealed with it stay sealed.
std::expected<std::string, Error> load_or_create_secret_at(int folder_fd, const std::filesystem::path& folder,
                                                           const std::string& name);

// The same in `folder`, which is first made this user's private folder (ensure_private_dir).
std::expected<std::string, Error> load_or_create_secret(const std::filesystem::path& folder, const std::string& name);

}  // namespace vk::runtime
