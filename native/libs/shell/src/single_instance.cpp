#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tracing/tracing.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace vk::shell {
namespace {

constexpr std::size_t max_message = 1 << 20;
constexpr int connect_attempts = 50;

std::unexpected<Error> io_error(std::string_view what) {
  return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", what, std::strerror(errno))});
}

std::expected<sockaddr_un, Error> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path))
    return std::unexpected(Error{ErrorCode::InvalidPath, path.string() + " is too long for a socket"});
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Hands a launch to the first instance, which may still be binding its socket.
std::expected<void, Error> hand_over(const std::filesystem::path& path, const Launch& launch) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  Json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (int attempt = 0; attempt < connect_attempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return io_error("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      bool sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!sent) return io_error("send");
      return {};
    }
    ::close(fd);
    if (errno != ENOENT && errno != ECONNREFUSED) return io_error("connect");
    ::usleep(20'000);
  }
  return std::unexpected(Error{ErrorCode::Unavailable, "the first instance does not answer"});
}

}  // namespace

void LaunchObservers::observe(std::function<void(const Launch&)> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void LaunchObservers::notify(const Launch& launch) {
  std::vector<std::function<void(const Launch&)>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& observer : observers) observer(launch);
}

std::expected<std::unique_ptr<SingleInstance>, Error> SingleInstance::acquire(
    const std::filesystem::path& dir, Launch own, std::function<void(Launch)> on_launch) {
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->socket_path_ = dir / "instance.sock";
  guard->lock_fd_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (guard->lock_fd_ < 0) return io_error("lock file");
  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return io_error("lock");
    if (auto handed = hand_over(guard->socket_path_, own); !handed) return std::unexpected(handed.error());
    return nullptr;
  }
  auto address = socket_address(guard->socket_path_);
  if (!address) return std::unexpected(address.error());
  ::unlink(guard->socket_path_.c_str());  // left by an instance that ended without cleaning up
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0) return io_error("socket");
  mode_t previous = ::umask(0177);
  int bound = ::bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(previous);
  if (bound != 0 || ::listen(guard->listen_fd_, 8) != 0) return io_error("bind");
  guard->on_launch_ = std::move(on_launch);
  guard->listener_ = std::thread([raw = guard.get()] { raw->serve(); });
  return guard;
}

void SingleInstance::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listening socket was shut down
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      VK_WARN("shell", "refused a launch hand-over from another user", tracing::field("uid", peer.uid));
      ::close(fd);
      continue;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() <= max_message && (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) continue;
    Launch launch{{}, message["cwd"].get<std::string>()};
    for (const auto& arg : message["argv"])
      if (arg.is_string()) launch.argv.push_back(arg.get<std::string>());
    on_launch_(std::move(launch));
  }
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    ::close(std::exchange(listen_fd_, -1));
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

namespace {

Launch own_launch() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Launch launch;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    launch.argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  return launch;
}

}  // namespace

Plugin single_instance_plugin(std::function<void(App&, const Launch&)> callback) {
  return {.name = "single-instance",
          .setup = [callback](App& app) -> std::expected<void, std::string> {
            auto dir = app_dir(app.info(), AppDir::Runtime);
            if (!dir) return std::unexpected(dir.error().message());
            auto observers = std::make_shared<LaunchObservers>();
            app.manage(observers);
            std::weak_ptr<App> weak = app.shared_from_this();
            auto guard = SingleInstance::acquire(*dir, own_launch(), [weak, callback, observers](Launch launch) {
              auto app = weak.lock();
              if (!app) return;
              (void)app->run_on_main_thread([weak, callback, observers, launch] {
                if (auto app = weak.lock(); app && callback) callback(*app, launch);
                observers->notify(launch);
              });
            });
            if (!guard) return std::unexpected(guard.error().message());
            if (!*guard) {
              // The first instance has the launch now. Ends at once: the runtime's threads run,
              // so no static destructors.
              std::fflush(nullptr);
              ::_exit(0);
            }
            app.manage(std::shared_ptr<SingleInstance>(std::move(*guard)));
            return {};
          }};
}

}  // namespace vk::shell
