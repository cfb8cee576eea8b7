// Time from process start to the first page load under a virtual X server: the application
// loading the web frontend from its embedded table, beside WebKitGTK's MiniBrowser loading the
// same build from a loopback HTTP server. The application's process reports the main web view's
// finished load through a pipe; in MiniBrowser the page's load event requests "/loaded" from the
// server, which reports it through a pipe as well.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app_constants.h"
#include "startup.h"
#include "runtime/runtime.h"
#include "shell/backend.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int kGuardMs = 60'000;  // only against a hang

std::filesystem::path self_path;
std::map<std::string, std::vector<double>> seconds_by_name;

// Waits until `fd` is readable and consumes the one byte that signals.
bool wait_signal(int fd) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, kGuardMs) != 1) return false;
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

// Spawns `argv` (with `child_fd` as its descriptor 3 when given) and times it to the signal.
std::optional<double> time_to_signal(std::vector<std::string> argv, int wait_fd, int child_fd) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd, 3);
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  const bool signalled = wait_signal(wait_fd);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!signalled) return std::nullopt;
  return elapsed;
}

// Serves the frontend's build output on loopback, one request per connection, with the
// application's lookup rule (unknown paths get the page). The page gets a load listener that
// requests "/loaded", which the server reports on `signal_fd`.
class FrontendServer {
 public:
  FrontendServer(std::filesystem::path dir, int signal_fd) : dir_(std::move(dir)), signal_fd_(signal_fd) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 32);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FrontendServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  static std::string_view mime_type(const std::filesystem::path& file) {
    static const std::map<std::string, std::string_view> types{
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"}, {".png", "image/png"}, {".json", "application/json"}};
    const auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
  }

  std::string body_for(std::string path, std::filesystem::path& file) const {
    path = path.substr(0, path.find('?'));
    file = dir_ / "index.html";
    if (path != "/" && path.find("..") == std::string::npos && std::filesystem::is_regular_file(dir_ / path.substr(1)))
      file = dir_ / path.substr(1);
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.filename() == "index.html" && body.find("</head>") != std::string::npos)
      body.insert(body.find("</head>"), "<script>addEventListener('load', () => { new Image().src = '/loaded'; });</script>");
    return body;
  }

  void answer(int client) const {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t begin = request.find(' ') + 1;
    const std::string path = request.substr(begin, request.find(' ', begin) - begin);
    if (path == "/loaded") {
      (void)!::write(signal_fd_, "1", 1);
      const std::string_view empty = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(client, empty.data(), empty.size());
      return;
    }
    std::filesystem::path file;
    const std::string body = body_for(path, file);
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                         mime_type(file), body.size());
    (void)!::write(client, head.data(), head.size());
    for (std::size_t sent = 0; sent < body.size();) {
      const ssize_t wrote = ::write(client, body.data() + sent, body.size() - sent);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  void serve() {
    while (!stop_) {
      pollfd watched{listener_, POLLIN, 0};
      if (::poll(&watched, 1, 100) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  std::filesystem::path dir_;
  int signal_fd_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

void record(benchmark::State& state, const std::string& name, std::optional<double> seconds) {
  if (!seconds) return state.SkipWithError("the page did not report its load");
  state.SetIterationTime(*seconds);
  seconds_by_name[name].push_back(*seconds);
}

void BM_StartupToPageLoadApplication(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  for (auto _ : state) {
    record(state, "application", time_to_signal({self_path.string(), "--startup-child"}, fds[0], fds[1]));
    if (state.error_occurred()) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

void BM_StartupToPageLoadMiniBrowser(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  {
    FrontendServer server(VK_FRONTEND_PAGE_DIR, fds[1]);
    for (auto _ : state) {
      record(state, "MiniBrowser", time_to_signal({kMiniBrowser, server.url()}, fds[0], -1));
      if (state.error_occurred()) break;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

BENCHMARK(BM_StartupToPageLoadApplication)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_StartupToPageLoadMiniBrowser)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// ---- the child: the real application, reporting the main web view's first finished load ----

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_web_view(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

void report_load() { (void)!::write(3, "1", 1); }

gboolean watch_main_view(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = toplevels; item && !view; item = item->next) view = find_web_view(GTK_WIDGET(item->data));
  g_list_free(toplevels);
  if (!view) return G_SOURCE_CONTINUE;
  if (!webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view)) {
    report_load();
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) report_load();
                     }),
                     nullptr);
  }
  return G_SOURCE_REMOVE;
}

int startup_child() {
  vk::runtime::Runtime runtime;
  const auto entered = runtime.enter();
  const auto app = vk::app::build({.make_backend = vk::shell::make_gtk_backend});
  g_timeout_add(1, watch_main_view, nullptr);
  return app->run().value_or(1);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("APP_ENV", "bench", 1);
  if (argc == 2 && std::string_view(argv[1]) == "--startup-child") return startup_child();
  self_path = std::filesystem::read_symlink("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double app = median(seconds_by_name["application"]);
  const double browser = median(seconds_by_name["MiniBrowser"]);
  if (app > 0 && browser > 0)
    fmt::print("start-up to first page load, median: application {:.1f} ms, MiniBrowser {:.1f} ms, ratio {:.2f}\n",
               app * 1000, browser * 1000, app / browser);
  return 0;
}
