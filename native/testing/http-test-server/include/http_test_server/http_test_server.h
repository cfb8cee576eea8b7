#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, with replies scripted by path.
// It runs on a thread of its own; TLS servers make a certificate authority and a certificate for
// localhost and 127.0.0.1 when they start, and write the authority's PEM to a file that clients
// (and WebKit) can be told to trust. Every request is recorded. Unknown paths answer 404.
//
//   auto server = HttpTestServer::start(Scheme::Https).value();
//   server->route("/feed", Response::text(R"({"version":"1.2.3"})", "application/json"));
//   server->route("/big", Response::from_file(path, "application/octet-stream").chunked(4));
//   server->route("/slow", Response::text("late").held());
//   ... fetch server->url("/slow") ...;  server->wait_for_requests(1);  server->release();

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::http_test_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  Headers headers;     // names and values as sent, in order
  std::string body;
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request. Built with the factories and refined with the && methods.
struct Response {
  // How the end of the body is marked.
  enum class Framing {
    Length,   // a Content-Length header
    Chunked,  // Transfer-Encoding: chunked, the body split into `chunks` parts written one by one
    Close,    // no length: the body ends when the server closes the connection
  };
  // When the response goes out.
  enum class Hold {
    None,
    UntilReleased,  // nothing is sent until the test calls release()
    Forever,        // nothing is ever sent; the connection stays open until the server stops
  };
  // What happens after `stop_after` body bytes.
  enum class Stop {
    Close,  // the connection is closed: the body breaks off
    Stall,  // nothing more is sent, and the connection stays open until the server stops
  };

  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // the body's bytes come from this file instead
  Framing framing = Framing::Length;
  std::size_t chunks = 1;
  Hold hold = Hold::None;
  std::optional<std::size_t> stop_after;
  Stop stop = Stop::Close;

  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body);
  static Response bytes(std::string body, std::string content_type = "application/octet-stream");
  static Response from_file(std::filesystem::path file, std::string content_type);
  // The status with an empty body.
  static Response with_status(int status);
  // A redirect to `location` (absolute, or a path on this server).
  static Response redirect(std::string location, int status = 302);

  Response header(std::string name, std::string value) &&;
  Response chunked(std::size_t count) &&;
  Response close_delimited() &&;
  Response held() &&;
  Response never() &&;
  // The headers and the first `bytes` body bytes, then the connection closes.
  Response cut_after(std::size_t bytes) &&;
  // The headers and the first `bytes` body bytes, then silence.
  Response stall_after(std::size_t bytes) &&;
};

enum class Scheme { Http, Https };

class HttpTestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // The name of the server's thread.
  static constexpr const char* kThreadName = "http-test-srv";

  // Listens on a free port of 127.0.0.1; the error says which step failed.
  static std::expected<std::unique_ptr<HttpTestServer>, std::string> start(Scheme scheme = Scheme::Http);
  // Stops serving: open connections and held replies are dropped.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;
  // The authority's PEM file (TLS only; empty for plain HTTP). Removed when the server goes.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Answers every later request for `path` (its target without the query) with `response`, or
  // with what `handler` makes of the request; a later call for the same path replaces it.
  void route(std::string path, Response response);
  void route(std::string path, Handler handler);

  // Sends every reply held so far.
  void release();

  std::vector<Request> requests() const;
  // Forgets the requests recorded so far (a long-running load would otherwise grow the record).
  void clear_requests();
  // Waits until this many requests have arrived; false when `limit` passed first (a guard
  // against a hanging test, not a measure of time).
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  HttpTestServer() = default;

  int port_ = 0;
  Scheme scheme_ = Scheme::Http;
  std::string ca_pem_;
  std::filesystem::path ca_file_;
  std::unique_ptr<State> state_;
};

}  // namespace vk::http_test_server
