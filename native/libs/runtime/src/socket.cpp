#include "runtime/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vk::runtime::detail {

int open_socket_descriptor(int family, int type, int protocol, std::error_code& error) {
  const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (descriptor < 0) error = std::error_code(errno, std::system_category());
  return descriptor;
}

int accept_descriptor(int listener, std::error_code& error) {
  const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor >= 0) return descriptor;
  const int code = errno;
  // No connection yet, one that went before it was taken, or a signal: the next one is waited
  // for, as asio's own accept does.
  const bool try_again = code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO ||
                         code == EINTR;
  error = try_again ? make_error_code(asio::error::would_block) : std::error_code(code, std::system_category());
  return -1;
}

void close_descriptor(int descriptor) { ::close(descriptor); }

}  // namespace vk::runtime::detail
