#pragma once
// Sockets that no child process inherits. Asio opens and accepts sockets without close-on-exec,
// so a child that any thread starts meanwhile (the web engine's processes, a lockdown measure's
// tool) would keep them open: a listening socket there accepts this process's own peers, and a
// connected one speaks for this process. These open and accept with close-on-exec set from the
// descriptor's creation, so that no start of a child in between can see it without.

#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vk::runtime {

namespace detail {
// socket(2) with SOCK_CLOEXEC: the descriptor, or -1 with the system's error in `error`.
int open_socket_descriptor(int family, int type, int protocol, std::error_code& error);
// accept4(2) with SOCK_CLOEXEC on a non-blocking listener: the descriptor, or -1 with the
// system's error in `error`; asio::error::would_block when no connection is ready (also after one
// that was aborted before it was taken, or an interrupted call).
int accept_descriptor(int listener, std::error_code& error);
// Closes a descriptor that could not be handed to its socket object.
void close_descriptor(int descriptor);
}  // namespace detail

// Opens `socket` (which must be closed) for `protocol`, close-on-exec. A socket opened this way
// may then be bound, or connected with async_connect, which keeps it.
template <class Socket>
std::error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
  std::error_code error;
  const int descriptor = detail::open_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol(), error);
  if (descriptor < 0) return error;
  socket.assign(protocol, descriptor, error);
  if (error) detail::close_descriptor(descriptor);
  return error;
}

// Accepts the next connection on `acceptor` into a socket that is close-on-exec, waiting until
// one arrives: the socket, or the error that ended the wait (asio::error::operation_aborted once
// the acceptor is closed). The acceptor is made non-blocking.
//
// It always lets go of the caller's executor once before it returns: a connection already
// queued is taken at once, and an accept loop that never waited would otherwise hold its thread
// (and its strand) for as long as some local program keeps the backlog full, ahead of everything
// else queued there (its own stop check, the timers and tasks of the same worker).
template <class Protocol, class Executor>
asio::awaitable<std::pair<std::error_code, typename Protocol::socket>> accept_close_on_exec(
    asio::basic_socket_acceptor<Protocol, Executor>& acceptor) {
  typename Protocol::socket socket(acceptor.get_executor());
  std::error_code error;
  bool waited = false;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, error);
  while (!error) {
    const int descriptor = detail::accept_descriptor(acceptor.native_handle(), error);
    if (descriptor >= 0) {
      const auto local = acceptor.local_endpoint(error);
      if (!error) socket.assign(local.protocol(), descriptor, error);
      if (error) detail::close_descriptor(descriptor);
      break;
    }
    if (error != asio::error::would_block) break;
    error.clear();
    waited = true;
    co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
  }
  if (!waited) {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return std::pair{error, std::move(socket)};
}

}  // namespace vk::runtime
