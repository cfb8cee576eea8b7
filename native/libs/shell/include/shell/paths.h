#pragma once
// The application's own directories, following the XDG base directories, each ending in the
// application's identifier.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "shell/app.h"

namespace vk::shell {

enum class AppDir {
  LocalData,  // $XDG_DATA_HOME or ~/.local/share
  Config,     // $XDG_CONFIG_HOME or ~/.config
  Log,        // ($XDG_STATE_HOME or ~/.local/state)/<identifier>/logs
  Runtime,    // $XDG_RUNTIME_DIR/<identifier>, else <data dir>/<identifier>/run, else
              // <tmp>/<identifier>-<uid> (runtime::private_runtime_dir)
  Cache,      // $XDG_CACHE_HOME or ~/.cache
};

// Where the directory is; nothing is created.
std::expected<std::filesystem::path, Error> app_dir(const AppInfo& info, AppDir which);

// Creates the directory (and missing parents) with mode 0700 and checks that the last part is a
// real directory of this user that nobody else may enter; the error's detail says why not
// (InvalidPath for a link, a non-directory or another user's directory).
std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

// Writes a file atomically with `mode`: temporary file, fsync, rename.
std::expected<void, Error> write_file_atomically(const std::filesystem::path& file, std::string_view content,
                                                 mode_t mode = 0600);

// Writes a file atomically only when its content differs, keeping the mode an existing file has
// (0600 for a new one); answers whether it wrote.
std::expected<bool, Error> write_file_if_changed(const std::filesystem::path& file, std::string_view content);

// True when `name` is one plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_single_file_name(std::string_view name);

}  // namespace vk::shell
