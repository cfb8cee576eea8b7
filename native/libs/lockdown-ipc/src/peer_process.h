// The process at the other end of a local connection, as the system recorded it when the
// connection was made. Every legitimate party of the lockdown's endpoints is the application
// itself, so both ends check it: the server its clients, the client the server it reached.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lockdown-ipc/framing.h"

namespace vk::lockdown_ipc {

// The user and process of the peer; none when the socket has no peer.
inline std::optional<ucred> peer_credentials(Stream& stream) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

// Whether the peer is of this process's own user and is this process or one of `named` (the peers
// a test runs in processes of their own).
inline bool is_own_or_named_process(const std::optional<ucred>& peer, const std::vector<pid_t>& named) {
  if (!peer || peer->uid != ::geteuid()) return false;
  return peer->pid == ::getpid() || std::ranges::find(named, peer->pid) != named.end();
}

}  // namespace vk::lockdown_ipc
