// The socket address of a path, or the I/O error of a path longer than an address holds.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include <asio/local/stream_protocol.hpp>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_ipc {

inline std::expected<asio::local::stream_protocol::endpoint, IpcError> socket_address(const std::string& path) {
  try {
    return asio::local::stream_protocol::endpoint(path);
  } catch (const std::system_error& error) {
    return std::unexpected(IpcError(IoError::from_code(error.code())));
  }
}

}  // namespace vk::lockdown_ipc
