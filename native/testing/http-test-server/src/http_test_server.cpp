/*
 * Serves scripted HTTP/1.1 replies, plain or over TLS, from one thread that runs an asio event
 * loop. accept_loop() starts a serve() coroutine for each connection; it reads requests one after
 * another, and respond() gets the reply from reply_for() and writes head and body the way the
 * Response asks. Routes and recorded requests are shared with the test's threads under the state's
 * mutex, while the held timers belong to the loop's thread, so release() posts its work there. The
 * destructor stops the loop and joins the thread before it destroys the state.
 */
#include "http_test_server/http_test_server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "runtime/socket.h"
#include "test_certificates/certificates.h"

namespace vk::http_test_server {

namespace {

using asio::awaitable;
using asio::ip::tcp;

// Limits the buffer while a request's head is read; a longer head makes the read fail, and serve()
// drops the connection without a reply.
constexpr std::size_t kMaxHead = 64 * 1024;
// The most body bytes read and written at once, so a large file is not loaded whole.
constexpr std::size_t kPiece = 64 * 1024;

// The sizes are compared first, as std::equal would otherwise read past a shorter b. tolower is
// undefined for negative values, hence the casts.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses the request line and header lines of `head` (without the blank line).
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space. In "GET /a?b HTTP/1.1" these are at 3
  // and 8, which gives the 4 characters "/a?b" and the path "/a". With fewer than two spaces the
  // line is refused.
  const std::size_t first = line.find(' ');
  const std::size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view header = head.substr(start,
                                                line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = header.find(':');
    // A header line without a colon fails the whole request, and serve() then ends the connection.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
  }
  return request;
}

// The bytes of a response body, from memory or from a file, read piece by piece.
class BodySource {
 public:
  // Keeps a reference to the response's text, so the response must outlive this object. A file
  // that cannot be opened or measured counts as 0 bytes, and the reply goes out with an empty
  // body.
  explicit BodySource(const Response& response) : text_(response.body) {
    if (response.file) {
      file_.open(*response.file, std::ios::binary);
      std::error_code ec;
      size_ = file_ ? std::filesystem::file_size(*response.file, ec) : 0;
      if (ec) size_ = 0;
    } else {
      size_ = text_.size();
    }
  }
  std::size_t size() const { return size_; }
  // The next `count` bytes.
  std::string_view next(std::size_t count) {
    if (!file_.is_open()) {
      const std::string_view piece = std::string_view(text_).substr(offset_, count);
      offset_ += piece.size();
      return piece;
    }
    // The returned view points into buffer_ and is good only until the next call. gcount() cuts it
    // to what the file really gave, which may be nothing.
    buffer_.resize(count);
    file_.read(buffer_.data(), static_cast<std::streamsize>(count));
    buffer_.resize(static_cast<std::size_t>(file_.gcount()));
    offset_ += buffer_.size();
    return buffer_;
  }

 private:
  const std::string& text_;
  std::ifstream file_;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::string buffer_;
};

// These two overloads reach the TCP socket under either kind of stream, so the templates below can
// close both in the same way.
tcp::socket& tcp_of(tcp::socket& socket) { return socket; }
tcp::socket& tcp_of(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

Response Response::text(std::string body, std::string content_type) {
  Response response;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

Response Response::html(std::string body) { return text(std::move(body), "text/html; charset=utf-8"); }

Response Response::bytes(std::string body, std::string content_type) {
  return text(std::move(body), std::move(content_type));
}

// Only the path is stored: the file is opened for each reply, so its content at that time is what
// the client gets.
Response Response::from_file(std::filesystem::path file, std::string content_type) {
  Response response = text({}, std::move(content_type));
  response.file = std::move(file);
  return response;
}

Response Response::with_status(int status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::redirect(std::string location, int status) {
  return with_status(status).header("Location", std::move(location));
}

// Appends without replacing, so a name given twice is sent twice.
Response Response::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Response Response::chunked(std::size_t count) && {
  framing = Framing::Chunked;
  // With 0 the chunk loop in respond() would not run at all and the body would be lost.
  chunks = std::max<std::size_t>(count, 1);
  return std::move(*this);
}

Response Response::close_delimited() && {
  framing = Framing::Close;
  return std::move(*this);
}

Response Response::held() && {
  hold = Hold::UntilReleased;
  return std::move(*this);
}

Response Response::never() && {
  hold = Hold::Forever;
  return std::move(*this);
}

// The head still announces the full length or chunk size, so the client can tell that bytes are
// missing. A limit at or above the body's size changes nothing.
Response Response::cut_after(std::size_t bytes) && {
  stop_after = bytes;
  stop = Stop::Close;
  return std::move(*this);
}

Response Response::stall_after(std::size_t bytes) && {
  stop_after = bytes;
  stop = Stop::Stall;
  return std::move(*this);
}

// Members in the order they may be destroyed in reverse: the event loop (and with it every
// connection's coroutine) goes before the TLS context and the routes those coroutines use.
struct HttpTestServer::State {
  // Guards routes and requests, which the test's threads and the server's thread both use.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> routes;
  std::vector<Request> requests;

  std::optional<asio::ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Timers of the replies held until release(); touched only on the server's thread.
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  std::thread thread;

  awaitable<void> accept_loop();
  template <class Stream>
  awaitable<void> serve(Stream stream);
  template <class Stream>
  awaitable<bool> respond(Stream& stream, const Request& request);
  Response reply_for(const Request& request);

  // Waits until release() (registered) or until the server stops.
  awaitable<void> wait(bool until_release) {
    // Set to the end of time, the timer does not run out; only a cancel ends the wait. One that is
    // not put into held is out of release()'s reach and lasts until the server stops.
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    if (until_release) held.push_back(timer);
    std::error_code ignored;
    // A cancel reports an error, which is taken as a value here so that the coroutine goes on
    // instead of throwing.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
};

awaitable<void> HttpTestServer::State::accept_loop() {
  for (;;) {
    // Close-on-exec, as the listener: a test may start children while it serves.
    auto [ec, socket] = co_await runtime::accept_close_on_exec(acceptor);
    if (ec) {
      // An aborted accept ends the loop; after other errors the server goes on accepting.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Sends small writes such as single chunks at once instead of gathering them. A failure is
    // ignored, as it would only affect timing.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      // Each connection has its own coroutine, so a held or stalled reply does not keep the others
      // waiting.
      asio::co_spawn(io, serve(asio::ssl::stream<tcp::socket>(std::move(socket), *tls)), asio::detached);
    } else {
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
}

// Records the request before the reply is made, so waiting tests see it even if the reply is held.
// The handler is copied under the lock but called outside it, so it may itself use route() or
// requests(). It runs on the server's thread, and one that blocks stops all connections.
Response HttpTestServer::State::reply_for(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    changed.notify_all();
    if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
  }
  if (!handler) {
    Response missing = Response::text("Not Found");
    missing.status = 404;
    return missing;
  }
  return handler(request);
}

// Handles one connection until the client leaves, a request cannot be read, or a reply ends it.
// Errors land in ec and end the coroutine quietly.
template <class Stream>
awaitable<void> HttpTestServer::State::serve(Stream stream) {
  std::error_code ec;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  std::string buffer;
  for (;;) {
    // The read may go past the blank line. What follows stays in buffer, as the start of the body
    // or of the next request.
    const std::size_t head_end = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // head_end includes the four bytes of the blank line's "\r\n\r\n". A request line of 14 bytes
    // and one header of 4 give a head_end of 24 and a head of 20.
    auto request = parse_head(std::string_view(buffer).substr(0, head_end - 4));
    buffer.erase(0, head_end);
    if (!request) co_return;
    std::size_t length = 0;
    if (auto declared = request->header("Content-Length")) {
      // The whole value must be a number that fits: "12x" or an overflow ends the connection.
      auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (error != std::errc() || end != declared->data() + declared->size()) co_return;
    }
    // Part of the body may have come with the head: with a length of 10 and 4 bytes in the buffer,
    // 6 more are read.
    if (buffer.size() < length) {
      co_await asio::async_read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    request->body = buffer.substr(0, length);
    buffer.erase(0, length);
    const auto connection = request->header("Connection");
    const bool keep_alive = !(connection && same_name(*connection, "close"));
    if (!co_await respond(stream, *request) || !keep_alive) break;
  }
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Closes only the sending side, after everything written. If respond() has already closed the
  // socket, the error goes into ec and is ignored.
  tcp_of(stream).shutdown(tcp::socket::shutdown_send, ec);
}

// Writes one reply; false when the connection is to end afterwards.
template <class Stream>
awaitable<bool> HttpTestServer::State::respond(Stream& stream, const Request& request) {
  // This copy lives as long as the coroutine, which body relies on, and a later route() call
  // cannot change a reply under way.
  const Response response = reply_for(request);
  if (response.hold != Response::Hold::None) co_await wait(response.hold == Response::Hold::UntilReleased);
  if (response.hold == Response::Hold::Forever) co_return false;

  BodySource body(response);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  switch (response.framing) {
    case Response::Framing::Length: head += fmt::format("Content-Length: {}\r\n", body.size()); break;
    case Response::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Response::Framing::Close: head += "Connection: close\r\n"; break;
  }
  head += "\r\n";
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;

  // Without stop_after the budget equals the body's size and so does not limit anything.
  std::size_t budget = response.stop_after.value_or(body.size());
  // Writes up to `count` body bytes, within the budget; false once the budget or the connection
  // ran out.
  auto write_body = [&](std::size_t count) -> awaitable<bool> {
    while (count > 0) {
      // With a body of 100 bytes cut after 30, the first round takes 30 and the second finds a
      // budget of 0 and returns false.
      const std::size_t take = std::min({count, budget, kPiece});
      if (take == 0) co_return false;
      const std::string_view piece = body.next(take);
      // The file gave less than its measured size; the reply then counts as broken off.
      if (piece.empty()) co_return false;
      co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      count -= piece.size();
      budget -= piece.size();
    }
    co_return true;
  };

  bool complete = true;
  if (response.framing == Response::Framing::Chunked) {
    const std::size_t total = body.size();
    for (std::size_t i = 0; i < response.chunks && complete; ++i) {
      // The first chunks take the remainder: 10 bytes in 4 chunks become 3, 3, 2 and 2.
      const std::size_t size = total / response.chunks + (i < total % response.chunks ? 1 : 0);
      // A chunk of size 0 would mark the end of the body, so 2 bytes in 4 chunks go out as just
      // two chunks.
      if (size == 0) continue;
      const std::string size_line = fmt::format("{:x}\r\n", size);
      co_await asio::async_write(stream, asio::buffer(size_line), asio::redirect_error(asio::use_awaitable, ec));
      complete = !ec && co_await write_body(size);
      if (complete) {
        co_await asio::async_write(stream, asio::buffer("\r\n", 2), asio::redirect_error(asio::use_awaitable, ec));
        complete = !ec;
      }
    }
    // The closing chunk is sent only after a full body, so a client cannot take a broken one for
    // complete.
    if (complete) {
      co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
      complete = !ec;
    }
  } else {
    complete = co_await write_body(body.size());
  }

  // Not registered in held, so release() does not end the stall.
  if (!complete && response.stop_after && response.stop == Response::Stop::Stall) co_await wait(false);
  if (!complete) {
    // Broken off: no TLS close, no orderly end.
    tcp_of(stream).close(ec);
    co_return false;
  }
  // With close framing the end of the connection is the end of the body, so serve() must not read
  // another request.
  co_return response.framing != Response::Framing::Close;
}

// The socket listens before the thread starts, so port_ is known and early clients simply queue.
// On a failure the returned error lets the half-built server go, and its destructor copes with a
// thread that was not started.
std::expected<std::unique_ptr<HttpTestServer>, std::string> HttpTestServer::start(Scheme scheme) {
  std::unique_ptr<HttpTestServer> server(new HttpTestServer());
  server->scheme_ = scheme;
  server->state_ = std::make_unique<State>();
  State& state = *server->state_;
  if (scheme == Scheme::Https) {
    auto certificates = test_certificates::make_certificates();
    if (!certificates) return std::unexpected(certificates.error());
    std::error_code ec;
    auto& tls = state.tls.emplace(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(certificates->server), ec);
    if (!ec) tls.use_private_key(asio::buffer(certificates->server_key), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS context: " + ec.message());
    server->ca_pem_ = certificates->authority;
    char dir[] = "/tmp/vk-http-test-XXXXXX";
    // mkdtemp replaces the X characters with a unique name, so servers running side by side do not
    // share a folder.
    if (::mkdtemp(dir) == nullptr) return std::unexpected(std::string("temporary folder: ") + std::strerror(errno));
    server->ca_file_ = std::filesystem::path(dir) / "authority.pem";
    std::ofstream(server->ca_file_) << server->ca_pem_;
  }
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  ec = runtime::open_close_on_exec(state.acceptor, endpoint.protocol());
  if (!ec) state.acceptor.bind(endpoint, ec);
  if (!ec) state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listening: " + ec.message());
  server->port_ = state.acceptor.local_endpoint().port();
  asio::co_spawn(state.io, state.accept_loop(), asio::detached);
  // The thread refers to the state itself, which stays in place on the heap when the caller moves
  // the server's pointer.
  state.thread = std::thread([&state] {
    // Named, so that a benchmark can leave the server out of the CPU time of the process it runs in.
    pthread_setname_np(pthread_self(), HttpTestServer::kThreadName);
    state.io.run();
  });
  return server;
}

// Joining first means that no coroutine runs while the state is destroyed. For TLS the folder made
// in start() goes last, with the PEM file in it.
HttpTestServer::~HttpTestServer() {
  if (!state_) return;
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
  if (!ca_file_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ca_file_.parent_path(), ignored);
  }
}

std::string HttpTestServer::url(std::string_view path_and_query) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme_ == Scheme::Https ? "https" : "http", port_, path_and_query);
}

void HttpTestServer::route(std::string path, Response response) {
  // Each request gets a fresh copy, so one route can answer any number of times.
  route(std::move(path), [response = std::move(response)](const Request&) { return response; });
}

void HttpTestServer::route(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[std::move(path)] = std::move(handler);
}

// Returns before the replies are sent, and replies held later need another call. A request is
// recorded and its timer registered in one go on the loop's thread, so after wait_for_requests()
// the work posted here finds that timer.
void HttpTestServer::release() {
  asio::post(state_->io, [state = state_.get()] {
    for (auto& timer : state->held) timer->cancel();
    state->held.clear();
  });
}

std::vector<Request> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests = {};
}

// Counts the requests now in the record, unknown paths included, so clear_requests() starts the
// count again from zero.
bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

}  // namespace vk::http_test_server
