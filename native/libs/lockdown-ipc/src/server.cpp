#include "lockdown-ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/local/stream_protocol.hpp>

#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/framing.h"
#include "runtime/backoff.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/socket.h"
#include "peer_process.h"
#include "socket_address.h"
#include "time_limit.h"
#include "tracing/instrument.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::lockdown_ipc {
namespace {

constexpr std::string_view kTarget = "lockdown_ipc::server";
using Acceptor = asio::local::stream_protocol::acceptor;
using tracing::field;

// The connection tasks of one server: the accept loop adds them, the server's ticks drop those
// that have ended, and a stopping server waits for the rest. It also counts the connections being
// served, so that the accept loop can wait for room.
class Connections {
 public:
  Connections() : Connections(runtime::watch(false)) {}

  void add(runtime::JoinHandle<void> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void prune() {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const auto& task) { return task.is_finished(); });
  }
  std::vector<runtime::JoinHandle<void>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }

  // Counts a connection from its acceptance until `ended` is called.
  void started() { ++serving_; }
  void ended() {
    --serving_;
    ended_.send(true);
  }

  std::size_t serving() const { return serving_.load(); }

  // Returns once fewer than `limit` connections are being served.
  asio::awaitable<void> room_for(std::size_t limit) {
    auto seen_ended = ended_.subscribe();  // an accept loop of a listener bound again has its own
    while (serving_.load() >= limit) {
      seen_ended.borrow_and_update();
      if (serving_.load() < limit) break;
      co_await seen_ended.changed();
    }
  }

 private:
  explicit Connections(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> ended)
      : ended_(std::move(ended.first)) {}

  std::mutex mutex_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::atomic<std::size_t> serving_ = 0;
  runtime::WatchSender<bool> ended_;
};

struct Shared {
  Shared(IpcServerConfig c, std::shared_ptr<std::atomic<std::shared_ptr<RequestHandler>>> h,
         std::shared_ptr<std::atomic<bool>> f)
      : config(std::move(c)),
        handler(std::move(h)),
        stop_flag(std::move(f)),
        unreadable(config.log_interval, 1, *config.clock),
        malformed(config.log_interval, 1, *config.clock),
        other_user(config.log_interval, 1, *config.clock),
        other_process(config.log_interval, 1, *config.clock),
        handler_failed(config.log_interval, 1, *config.clock),
        unanswered(config.log_interval, 1, *config.clock),
        idle(config.log_interval, 1, *config.clock),
        path_lost(config.log_interval, 1, *config.clock) {}

  IpcServerConfig config;
  std::shared_ptr<std::atomic<std::shared_ptr<RequestHandler>>> handler;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Connections connections;
  // What any local program can repeat at will, each kind logged at a bounded rate.
  tracing::RateLimit unreadable;
  tracing::RateLimit malformed;
  tracing::RateLimit other_user;
  tracing::RateLimit other_process;
  tracing::RateLimit handler_failed;
  tracing::RateLimit unanswered;  // peers gone before their reply
  tracing::RateLimit idle;
  tracing::RateLimit path_lost;  // another program can take the path again and again
};

// Counts a connection as served from its acceptance until its task ends. It keeps the server's
// state alive itself: the order in which a coroutine's parameters go is not the one to rely on.
class Serving {
 public:
  explicit Serving(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->connections.started(); }
  Serving(Serving&&) noexcept = default;
  ~Serving() {
    if (shared_) shared_->connections.ended();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The pauses after failed accepts: short at first, so that a passing shortage costs little, and
// growing while it lasts.
const runtime::BackoffSettings kAcceptBackoff{.initial_interval = std::chrono::milliseconds(10),
                                              .randomization_factor = 0.5,
                                              .multiplier = 2,
                                              .max_interval = std::chrono::seconds(1),
                                              .max_elapsed_time = std::nullopt};

std::unexpected<IpcError> io_failure(int code) { return std::unexpected(IpcError(IoError::from_os(code))); }

// The socket file a listener was bound to. The path leads to that listener while it names this
// file: a file made later in the same inode (after the first one was removed) differs in when its
// inode last changed.
struct SocketFile {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};

  bool operator==(const SocketFile& other) const {
    return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The file at `path` itself (a link is not followed), nothing when there is none.
std::optional<SocketFile> file_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return SocketFile{info.st_dev, info.st_ino, info.st_ctim};
}

// The socket files that this process's servers listen on. A server binds its path, and takes it
// back, while it holds the lock, so that two servers of this process never race for one path:
// what one finds at its path is either its own file, one another server here bound, or not this
// process's.
class BoundFiles {
 public:
  static BoundFiles& of_this_process() {
    static auto* files = new BoundFiles();  // never destroyed: a server may end while the process exits
    return *files;
  }

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The following require the lock.
  void add(const SocketFile& file) { files_.push_back(file); }
  void remove(const SocketFile& file) {
    if (auto found = std::ranges::find(files_, file); found != files_.end()) files_.erase(found);
  }
  bool holds(const SocketFile& file) const { return std::ranges::find(files_, file) != files_.end(); }

 private:
  std::mutex mutex_;
  std::vector<SocketFile> files_;
};

// A listening socket and the file it was bound to.
struct Listener {
  std::shared_ptr<Acceptor> acceptor;
  SocketFile file;
};

// Removes what an earlier run or another program left at the path, but only a socket of this
// user: anything else stays, and binding then fails.
void remove_stale_socket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) {
    ::unlink(path.c_str());
  }
}

// Binds a listener at `path` in place of any socket of this user there, with the lock of
// BoundFiles held, and counts its file among this process's.
std::expected<Listener, IpcError> bind_path(const std::string& path, BoundFiles& bound) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  remove_stale_socket(path);
  auto acceptor = std::make_shared<Acceptor>(runtime::Runtime::current().executor());
  // Close-on-exec: a child holding the listening socket could accept this process's own peers.
  asio::error_code ec = runtime::open_close_on_exec(*acceptor, asio::local::stream_protocol());
  if (!ec) acceptor->bind(*address, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IpcError(IoError::from_code(ec)));
  if (::chmod(path.c_str(), 0600) != 0) return io_failure(errno);
  const auto file = file_at(path);
  if (!file) return io_failure(errno);
  bound.add(*file);
  return Listener{std::move(acceptor), *file};
}

std::expected<Listener, IpcError> bind_endpoint(const std::string& endpoint) {
  runtime::ignore_broken_pipe();  // a reply to a peer that has gone fails as EPIPE instead
  if (endpoint.find('/') == std::string::npos) {
    if (auto prepared = prepare_private_directory(socket_directory()); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }
  BoundFiles& bound = BoundFiles::of_this_process();
  const auto locked = bound.lock();
  return bind_path(socket_path(endpoint), bound);
}

// Whether the peer may be served, logging a refusal: only a process the server serves, of this
// process's own user. A refused connection is closed before anything of it is read.
bool admitted(Stream& stream, Shared& shared) {
  const auto peer = peer_credentials(stream);
  if (!peer || peer->uid != ::geteuid()) {
    VK_WARN_LIMITED(shared.other_user, kTarget, "Refused a connection from another user",
                    field("peer_uid", peer ? static_cast<std::int64_t>(peer->uid) : -1));
    return false;
  }
  if (!is_own_or_named_process(peer, shared.config.named_peers)) {
    VK_WARN_LIMITED(shared.other_process, kTarget, "Refused a connection from another process",
                    field("peer_pid", static_cast<std::int64_t>(peer->pid)));
    return false;
  }
  return true;
}

asio::awaitable<void> process_client(Stream stream, std::shared_ptr<Shared> shared,
                                     std::shared_ptr<RequestHandler> handler, Serving) {
  const IpcServerConfig& config = shared->config;
  runtime::Clock& clock = *config.clock;
  FrameReader reader;
  TimeLimit limit(clock);
  auto last_activity = clock.now();
  for (;;) {
    if (shared->stop_flag->load()) co_return;
    if (clock.now() - last_activity > config.idle_timeout) {
      VK_INFO_LIMITED(shared->idle, kTarget, "Client connection idle timeout reached");
      co_return;
    }

    auto frame = co_await limit.run(stream, config.read_timeout, reader.read(stream));
    if (!frame) {
      if (reader.inside_frame()) {
        // Part of a frame came and its rest did not: a peer this slow is not waited for.
        VK_DEBUG(kTarget, "Read timed out inside a frame, closing the connection");
        co_return;
      }
      reader.shrink();  // a quiet connection keeps no buffer that a long frame made large
      continue;
    }
    if (!*frame) {
      const IpcError& error = frame->error();
      if (error.kind() == IpcError::Kind::Io && error.is_connection_error()) {
        VK_DEBUG(kTarget, "Client disconnected gracefully");
      } else {
        VK_ERROR_LIMITED(shared->unreadable, kTarget, "Error reading from client",
                         field("e", tracing::clipped(error.message())));
      }
      co_return;
    }

    auto request = IpcRequest::deserialize(**frame);
    if (!request) {
      VK_ERROR_LIMITED(shared->malformed, kTarget, "Bad request format",
                       field("e", tracing::clipped(request.error().message())));
      co_await write_message(stream, IpcReply::error("Invalid request format").serialize());
      co_return;
    }
    VK_DEBUG(kTarget, "Received request",
             tracing::debug_field("request", tracing::clipped(tracing::debug_string(*request))));

    IpcReply reply = IpcReply::success();
    if (handler) {
      auto handled = co_await handler->handle_request(std::move(*request));
      if (handled) {
        reply = std::move(*handled);
      } else {
        VK_WARN_LIMITED(shared->handler_failed, kTarget, "Handler error",
                        field("e", tracing::clipped(handled.error().message())));
        reply = IpcReply::error("Operation handling error: " + handled.error().message());
      }
    }
    // The header and the text go out as they are: a long text is not copied behind the header.
    const std::string_view text = reply.text ? std::string_view(*reply.text) : std::string_view();
    if (auto written = co_await write_message(stream, reply.header(), text); !written) {
      VK_ERROR_LIMITED(shared->unanswered, kTarget, "Failed to send response", field("e", written.error().message()));
      co_return;
    }
    VK_TRACE(kTarget, "Processed request", field("success", reply.is_success()));
    last_activity = clock.now();
  }
}

// Accepting fails this way while the process or the system is out of descriptors or memory; an
// immediate retry would fail the same way, so the loop pauses instead of spinning.
bool is_resource_shortage(const asio::error_code& ec) {
  if (ec.category() != asio::system_category() && ec.category() != std::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Keeps exactly one accept outstanding for the life of the listener, so that no connection the
// system has accepted is ever dropped for the server's own housekeeping. It runs on the server
// task's strand and ends when the server closes the listener there, or once the stop flag is set.
// With max_connections being served it waits for one to end, leaving new connections in the
// socket's backlog. Each accept lets go of the strand before it returns (see
// runtime::accept_close_on_exec), so that a full backlog holds up neither the server's stop
// check nor the other work of its thread.
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<Shared> shared) {
  const IpcServerConfig& config = shared->config;
  runtime::ExponentialBackoff backoff(kAcceptBackoff, *config.clock);
  bool failing = false;      // the last accept failed: its error has been logged
  bool at_capacity = false;  // the limit of connections was reached and logged
  for (;;) {
    if (shared->stop_flag->load()) co_return;
    const std::size_t serving = shared->connections.serving();
    if (serving >= config.max_connections) {
      if (!at_capacity) {
        VK_WARN(kTarget, "Connection limit reached, new connections wait",
                field("max_connections", static_cast<std::uint64_t>(config.max_connections)));
      }
      at_capacity = true;
      co_await shared->connections.room_for(config.max_connections);
    } else if (serving < config.max_connections / 2) {
      at_capacity = false;  // the crowd has gone: a new one is worth a record
    }
    if (!acceptor->is_open()) co_return;
    auto [ec, stream] = co_await runtime::accept_close_on_exec(*acceptor);
    if (!acceptor->is_open()) co_return;
    if (ec) {
      // A run of failures is logged once, at its first.
      if (!failing) VK_DEBUG(kTarget, "Unix socket accept error: " + IoError::from_code(ec).message());
      failing = true;
      if (is_resource_shortage(ec)) {
        const auto pause = backoff.next_backoff().value_or(kAcceptBackoff.max_interval);
        co_await runtime::sleep(pause, *config.clock);
      }
      continue;
    }
    failing = false;
    backoff.reset();
    if (!admitted(stream, *shared)) continue;
    VK_DEBUG(kTarget, "Unix socket client connected");
    fit_whole_frames(stream);
    auto handler = shared->handler->load();
    Serving counted(shared);
    shared->connections.add(
        runtime::spawn(process_client(std::move(stream), shared, std::move(handler), std::move(counted))));
  }
}

// The listener of a serving server, used on the server task's strand, where its accept loops run.
// It closes the listener when the server's task leaves, also when it is cancelled.
class Listening {
 public:
  Listening(Listener listener, std::shared_ptr<Shared> shared, std::string path, asio::any_io_executor strand)
      : listener_(std::move(listener)), shared_(std::move(shared)), path_(std::move(path)), strand_(std::move(strand)) {
    accept();
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  ~Listening() {
    BoundFiles& bound = BoundFiles::of_this_process();
    const auto locked = bound.lock();
    close(bound);
  }

  // Takes the path back when it no longer leads to this server: its socket gone, renamed, or
  // replaced by a file that no server of this process bound. A fresh listener then takes the old
  // one's place (the connections accepted so far go on); one that cannot be bound now is tried
  // again at the next look. A path that another server of this process has bound since is left to
  // that server for good.
  void keep_the_path() {
    if (left_) return;
    BoundFiles& bound = BoundFiles::of_this_process();
    const auto locked = bound.lock();
    const auto found = file_at(path_);
    if (found && *found == listener_.file) return;
    const std::string& endpoint = shared_->config.endpoint;
    if (found && bound.holds(*found)) {
      VK_INFO(kTarget, "Another server of this process took the endpoint over", field("endpoint", endpoint));
      close(bound);
      left_ = true;
      return;
    }
    if (!lost_) {
      VK_ERROR_LIMITED(shared_->path_lost, kTarget, "The endpoint's socket no longer leads to this server",
                       field("endpoint", endpoint), field("found", found ? "another file" : "nothing"));
    }
    auto fresh = bind_path(path_, bound);
    if (!fresh) {
      if (!lost_) VK_ERROR(kTarget, "Cannot bind the endpoint's socket again", field("e", fresh.error().message()));
      lost_ = true;
      return;
    }
    lost_ = false;
    close(bound);
    listener_ = std::move(*fresh);
    accept();
    VK_WARN(kTarget, "Bound the endpoint's socket again", field("endpoint", endpoint));
  }

 private:
  void accept() { asio::co_spawn(strand_, accept_loop(listener_.acceptor, shared_), asio::detached); }
  // Requires the lock of `bound`.
  void close(BoundFiles& bound) {
    asio::error_code ignored;
    listener_.acceptor->close(ignored);
    bound.remove(listener_.file);
  }

  Listener listener_;
  std::shared_ptr<Shared> shared_;
  std::string path_;
  asio::any_io_executor strand_;
  bool lost_ = false;  // the path was found leading elsewhere and could not be bound again yet
  bool left_ = false;  // another server of this process took the path over
};

asio::awaitable<std::expected<void, IpcError>> serve(std::shared_ptr<Shared> shared,
                                                     std::shared_ptr<runtime::WatchSender<BindReport>> report) {
  const std::string& endpoint = shared->config.endpoint;
  VK_INFO(kTarget, "IPC server listening", field("endpoint", endpoint));
  auto bound = bind_endpoint(endpoint);
  if (!bound) {
    report->send(std::unexpected(bound.error()));
    co_return std::unexpected(std::move(bound.error()));
  }
  report->send(std::expected<void, IpcError>{});

  {
    auto strand = co_await asio::this_coro::executor;
    Listening listening(std::move(*bound), shared, socket_path(endpoint), std::move(strand));
    for (;;) {
      co_await runtime::sleep(shared->config.stop_check_period);
      if (shared->stop_flag->load()) break;
      shared->connections.prune();
      listening.keep_the_path();
    }
  }
  for (auto& connection : shared->connections.take()) co_await connection.join();
  VK_INFO(kTarget, "IPC server shut down gracefully", field("endpoint", endpoint));
  co_return std::expected<void, IpcError>{};
}

}  // namespace

asio::awaitable<std::expected<void, IpcError>> IpcServer::start() {
  auto shared = std::make_shared<Shared>(config_, handler_, stop_flag_);
  auto span = VK_INFO_SPAN(kTarget, "start", field("endpoint", config_.endpoint));
  co_return co_await tracing::instrument(span, serve(std::move(shared), bind_report_));
}

}  // namespace vk::lockdown_ipc
