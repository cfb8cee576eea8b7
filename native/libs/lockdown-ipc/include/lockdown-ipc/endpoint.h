// Where the socket of a named endpoint lives.
//
// Endpoint sockets are kept in a private per-user directory (mode 0700) rather than a shared
// temporary directory, so that no other user can reach them or put something in their place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_ipc {

// The socket path of an endpoint: a name that contains "/" anywhere is the path itself,
// unchanged; any other name becomes socket_directory() / (name + ".sock"). Nothing is escaped or
// checked; an over-long path fails when it is bound or connected.
std::string socket_path(std::string_view endpoint);

// The directory of the endpoint sockets. The default is $XDG_RUNTIME_DIR/vornekal, else
// vornekal/ipc under the user's data directory ($XDG_DATA_HOME or ~/.local/share), else
// /tmp/vornekal-<uid> (runtime::private_runtime_dir). Tests point it at a temporary folder.
std::filesystem::path socket_directory();
void set_socket_directory(std::filesystem::path directory);
std::filesystem::path default_socket_directory();

// Makes sure `directory` exists as a directory of this user with mode 0700: creates it (and its
// parents) when missing and narrows the mode of one this user owns. A symbolic link, something
// that is not a directory, or a directory of another user is refused with an I/O error.
std::expected<void, IpcError> prepare_private_directory(const std::filesystem::path& directory);

}  // namespace vk::lockdown_ipc
