#pragma once
// Folders that only this user may reach, for sockets and lock files: one rule for choosing them
// and one check before they are used, so that another user can neither read what is in them nor
// put something of theirs in their place.

#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime/error.h"

namespace vk::runtime {

// Where `name` keeps its private run-time files: $XDG_RUNTIME_DIR/<name>, else <name>/<below>
// under the user's data directory ($XDG_DATA_HOME or ~/.local/share), else
// <temporary directory>/<name>-<uid>. Only absolute environment values count. Nothing is created.
std::filesystem::path private_runtime_dir(std::string_view name, std::string_view below);

// Makes sure `dir` is a directory of this user with mode 0700: creates it (and missing parents)
// and narrows the mode of one this user owns. A symbolic link, something that is not a
// directory, or a directory of another user is refused: an i/o error whose detail says why and
// whose os_code() is ENOTDIR or EACCES.
std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vk::runtime
