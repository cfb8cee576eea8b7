// Time from process start to the first page load under a virtual X server: the application
// loading its embedded placeholder page, beside WebKitGTK's MiniBrowser loading the same page
// from a file. The application's process reports the main web view's finished load through a
// pipe; MiniBrowser's page requests an image from a local listener.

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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "config.h"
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

// Waits until `fd` is readable, accepting one connection when it is a listening socket.
bool wait_readable(int fd, bool listening) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, kGuardMs) != 1) return false;
  if (listening) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    ::close(client);
  }
  return true;
}

// Spawns `argv` (with `child_fd` as its descriptor 3 when given) and times it to the signal.
std::optional<double> time_to_signal(std::vector<std::string> argv, int wait_fd, bool listening, int child_fd) {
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
  const bool signalled = wait_readable(wait_fd, listening);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!signalled) return std::nullopt;
  if (!listening) {
    char byte;
    (void)!::read(wait_fd, &byte, 1);
  }
  return elapsed;
}

void record(benchmark::State& state, const std::string& name, std::optional<double> seconds) {
  if (!seconds) return state.SkipWithError("the page did not report its load");
  state.SetIterationTime(*seconds);
  seconds_by_name[name].push_back(*seconds);
}

void BM_StartupToPageLoadApplication(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  for (auto _ : state) {
    record(state, "application", time_to_signal({self_path.string(), "--startup-child"}, fds[0], false, fds[1]));
    if (state.error_occurred()) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

void BM_StartupToPageLoadMiniBrowser(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 8);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  // The placeholder page with an image that reaches the listener once the page has been parsed.
  std::ifstream in(VK_PLACEHOLDER_PAGE);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  page.insert(page.rfind("</body>"), fmt::format("<img src=\"http://127.0.0.1:{}/loaded\">", ntohs(address.sin_port)));
  const auto file = std::filesystem::temp_directory_path() / fmt::format("vornekal-startup-{}.html", ::getpid());
  std::ofstream(file) << page;

  for (auto _ : state) {
    record(state, "MiniBrowser", time_to_signal({kMiniBrowser, "file://" + file.string()}, listener, true, -1));
    if (state.error_occurred()) break;
  }
  std::filesystem::remove(file);
  ::close(listener);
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
