// Start-up under a virtual X server, three sides in turn (A B C C B A ...): the application loading
// the web frontend from its embedded table; WebKitGTK's MiniBrowser loading the same build from a
// loopback server that holds every file brotli-compressed in memory, as the table does, and sends
// it as such; and MiniBrowser loading a React + MUI hello page built with the frontend's own
// toolchain and packages, served the same way. Every side runs under each of two WebKit
// environments, set here whatever the caller's: WebKit's defaults, and compositing and the sandbox
// off as the GUI tests run it; the rounds alternate between them. Each side is timed from its
// spawn: the first top-level window the X server maps, the page's time origin (its navigation's
// start), its load event and its first contentful paint (from the page's own performance entries),
// the first frame that shows the page's first screen rendered by its code (the login page; the
// hello page's content), and the resident memory of the whole process tree half a second after
// that (with the first process's and the web process's own shares). MiniBrowser takes no window
// size, so its window is resized as it is mapped, before its page starts, to give its pages the
// application's viewport; each page's viewport is shown beside them. Medians and ratios follow for each
// environment, and the gzip size of the code each page's first screen loads. Nothing leaves
// the machine: the application's backend and its diagnostics' resolver point at local ports that
// refuse, and every side runs in a private home. The application runs as on a student's machine,
// writing its event log (APP_ENV=prod).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app_constants.h"
#include "bench_ratios/interleaved.h"
#include "bench_ratios/processes.h"
#include "macos-standin/pasteboard.h"
#include "macos-standin/x_clipboard.h"
#include "offline_diagnostics.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"
#include "test-files/proc_files.h"

// Last: its macros (Status, Bool, None) clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
struct WindowSize {
  int width, height;
};
// MiniBrowser's window for the application's 1200x800 viewport under its 38-pixel toolbar (its
// own size, 1024x768, gives a page 1024x730).
constexpr WindowSize kMiniBrowserWindow{1200, 800 + 38};
// Each side's medians moved by some per cent between runs of seven.
constexpr int kRounds = 15;
constexpr auto kGuard = std::chrono::seconds(60);  // only against a hang
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr int kBrotliQuality = 11;  // the embedded table's

// An element of each page's first screen, which only its code renders: the login form, and the
// hello page's button.
constexpr const char* kLoginPage = "form";
constexpr const char* kHelloPage = "button";

// Run in the page before any of its own scripts, with the first screen's selector: remembers when
// the first frame that shows that screen has been drawn (ms after the page's origin), in the
// promise the report awaits. The screen's first element is seen as its render adds it; the frame
// after that is the first to draw it, and a task queued from that frame's callback runs once the
// frame is done. Both the application and MiniBrowser run it the same way.
std::string first_screen_watcher(std::string_view selector) {
  return fmt::format(R"((() => {{
  globalThis.__vkFirstScreen = new Promise((resolve) => {{
    new MutationObserver((_, observer) => {{
      if (!document.querySelector('{}')) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
    }}).observe(document, {{ childList: true, subtree: true }});
  }});
}})();)",
                     selector);
}

// Run in the page once it has loaded: the page's time origin (ms since the epoch), its load
// event's end, its first contentful paint and the drawing of its first screen (ms after the
// origin), and its viewport's width and height, on one line.
constexpr const char* kReportBody = R"(
  const fcp = await new Promise((resolve) => {
    const seen = performance.getEntriesByName('first-contentful-paint')[0];
    if (seen) return resolve(seen.startTime);
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName('first-contentful-paint')[0];
      if (entry) { observer.disconnect(); resolve(entry.startTime); }
    }).observe({ type: 'paint', buffered: true });
  });
  const screen = await globalThis.__vkFirstScreen;
  const navigation = performance.getEntriesByType('navigation')[0];
  return `${performance.timeOrigin} ${navigation.loadEventEnd} ${fcp} ${screen} ${innerWidth} ${innerHeight}`;
)";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(kBrotliQuality, 22, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::size_t gzip_size(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  const std::size_t size = stream.total_out;
  deflateEnd(&stream);
  return size;
}

// The scripts a build's index.html loads before anything else: its entry and the modules it
// preloads. Their gzip size is what the first screen's code costs.
std::size_t first_screen_gzip(const fs::path& dist) {
  const std::string html = read_file(dist / "index.html");
  static const std::regex script(R"re((?:src|href)="/([^"]+\.js)")re");
  std::size_t total = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it)
    total += gzip_size(read_file(dist / (*it)[1].str()));
  return total;
}

// Serves a build output on loopback from memory, each body brotli-compressed as the embedded
// table holds it, with the application's lookup rule (unknown paths get the page), keep-alive and
// a thread per connection. The page gets the first screen's watcher before its own scripts and the
// report script on its load event, whose answer ("/report?...") goes to `report_fd` as one line.
class PageServer {
 public:
  PageServer(const fs::path& dir, std::string_view first_screen, int report_fd) : report_fd_(report_fd) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string body = read_file(entry.path());
      const std::string path = "/" + fs::relative(entry.path(), dir).string();
      if (path == "/index.html" && body.find("</head>") != std::string::npos) {
        body.insert(body.find("</head>"),
                    fmt::format("<script>addEventListener('load', () => setTimeout(async () => {{ new Image().src = "
                                "'/report?' + encodeURIComponent(await (async () => {{ {} }})()); }}));</script>",
                                kReportBody));
        body.insert(body.find("<head>") + 6, fmt::format("<script>{}</script>", first_screen_watcher(first_screen)));
      }
      files_[path] = {brotli(body), std::string(mime_type(entry.path()))};
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  struct File {
    std::string body;
    std::string type;
  };

  static std::string_view mime_type(const fs::path& file) {
    static const std::map<std::string, std::string_view> types{
        {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},         {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"}, {".png", "image/png"},      {".json", "application/json"}};
    const auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
  }

  bool write_all(int client, std::string_view data) const {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t wrote = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // Answers requests on one connection until the peer closes it or the server stops.
  void serve(int client) const {
    std::string pending;
    char buffer[8192];
    while (!stop_) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd watched{client, POLLIN, 0};
        if (::poll(&watched, 1, 100) == 0) continue;
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const std::size_t begin = pending.find(' ') + 1;
      std::string path = pending.substr(begin, pending.find(' ', begin) - begin);
      pending.erase(0, end + 4);
      if (path.starts_with("/report?")) {
        gchar* text = g_uri_unescape_string(path.substr(8).c_str(), nullptr);
        const std::string line = std::string(text ? text : "") + "\n";
        g_free(text);
        (void)!::write(report_fd_, line.data(), line.size());
        if (!write_all(client, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")) break;
        continue;
      }
      path = path.substr(0, path.find('?'));
      auto found = files_.find(path);
      if (found == files_.end()) found = files_.find("/index.html");
      const File& file = found->second;
      const std::string head = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Encoding: br\r\nContent-Length: {}\r\n\r\n", file.type,
          file.body.size());
      if (!write_all(client, head) || !write_all(client, file.body)) break;
    }
    ::close(client);
  }

  void accept_loop() {
    while (!stop_) {
      pollfd watched{listener_, POLLIN, 0};
      if (::poll(&watched, 1, 100) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  std::map<std::string, File> files_;
  int report_fd_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Watches the X server for top-level windows being mapped.
class MapWatcher {
 public:
  MapWatcher() : display_(XOpenDisplay(nullptr)) {
    if (display_) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  }
  ~MapWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }
  int fd() const { return ConnectionNumber(display_); }
  // Drops what has come so far.
  void drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }
  // The first top-level window (not a pop-up) mapped among the events that have come, if any.
  std::optional<Window> mapped() {
    std::optional<Window> seen;
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect && !seen) seen = event.xmap.window;
    }
    return seen;
  }
  void resize(Window window, WindowSize size) {
    XResizeWindow(display_, window, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    XFlush(display_);
  }

 private:
  Display* display_;
};

// The resident memory of one process; none for a process that has gone.
double rss_mib(pid_t pid) {
  std::istringstream status(vk::test_files::read_proc_file(fmt::format("/proc/{}/status", pid)).value_or(""));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// The resident memory of the tree, and of its first process and of WebKit's web process alone.
struct TreeMemory {
  double all = 0, ui = 0, web = 0;
};

TreeMemory tree_memory(const std::vector<pid_t>& tree) {
  TreeMemory memory;
  for (const pid_t pid : tree) {
    const double mib = rss_mib(pid);
    memory.all += mib;
    if (pid == tree.front()) memory.ui = mib;
    if (vk::test_files::read_proc_file(fmt::format("/proc/{}/comm", pid)).value_or("").starts_with("WebKitWebProces"))
      memory.web += mib;
  }
  return memory;
}

struct Sample {
  double shown_ms = 0;                             // 0: no window was seen
  double origin_ms = 0;                            // the page's time origin after the spawn
  double viewport_width = 0, viewport_height = 0;  // CSS pixels
  double loaded_ms = 0;
  double paint_ms = 0;        // first contentful paint after the spawn
  double screen_ms = 0;       // the first screen drawn, after the spawn
  double screen_page_ms = 0;  // the first screen drawn, after the page's time origin
  double rss_mib = 0;
  double ui_rss_mib = 0;   // the first process: the application's, or MiniBrowser's
  double web_rss_mib = 0;  // WebKit's web process
};

// Spawns `argv` with the environment `env` (and `child_fd` as its descriptor 3 when given) and
// measures it until the page's report arrives on `report_fd`, then ends the whole process tree.
// Its first window is resized to `window_size` as it is mapped, when one is given.
std::optional<Sample> measure(MapWatcher& windows, std::vector<std::string> argv, std::vector<std::string> env,
                              int report_fd, int child_fd, std::optional<WindowSize> window_size) {
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  const std::vector<char*> args = pointers(argv);
  const std::vector<char*> variables = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd, 3);
  windows.drain();
  const double spawned_epoch = epoch_ms();
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;

  Sample sample;
  std::string report;
  const auto since_start = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  while (report.find('\n') == std::string::npos && Clock::now() - start < kGuard) {
    pollfd watched[2] = {{windows.fd(), POLLIN, 0}, {report_fd, POLLIN, 0}};
    ::poll(watched, 2, 100);
    if (sample.shown_ms == 0) {
      if (const auto window = windows.mapped()) {
        sample.shown_ms = since_start();
        if (window_size) windows.resize(*window, *window_size);
      }
    }
    if (watched[1].revents & POLLIN) {
      char buffer[256];
      const ssize_t got = ::read(report_fd, buffer, sizeof buffer);
      if (got > 0) report.append(buffer, static_cast<std::size_t>(got));
    }
  }
  std::this_thread::sleep_for(kSettle);
  const auto tree = vk::bench::process_tree(child);
  const TreeMemory memory = tree_memory(tree);
  sample.rss_mib = memory.all;
  sample.ui_rss_mib = memory.ui;
  sample.web_rss_mib = memory.web;
  for (const pid_t pid : tree) ::kill(pid, SIGKILL);
  ::waitpid(child, nullptr, 0);

  double origin = 0, loaded = 0, paint = 0, screen = 0;
  std::istringstream fields(report);
  if (!(fields >> origin >> loaded >> paint >> screen >> sample.viewport_width >> sample.viewport_height))
    return std::nullopt;
  sample.origin_ms = origin - spawned_epoch;
  sample.loaded_ms = origin + loaded - spawned_epoch;
  sample.paint_ms = origin + paint - spawned_epoch;
  sample.screen_ms = origin + screen - spawned_epoch;
  sample.screen_page_ms = screen;
  return sample;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// ---- the child: the real application, reporting once its main web view has loaded ----

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_web_view(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

void report(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view, kReportBody, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        const std::string line = std::string(text) + "\n";
        (void)!::write(3, line.data(), line.size());
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

gboolean watch_main_view(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = toplevels; item && !view; item = item->next) view = find_web_view(GTK_WIDGET(item->data));
  g_list_free(toplevels);
  if (!view) return G_SOURCE_CONTINUE;
  // The web process is still starting, so the page's document is not yet made: the watcher runs
  // in it before the page's own scripts. Were it ever too late, the report would fail, not lie.
  WebKitUserScript* watcher = webkit_user_script_new(first_screen_watcher(kLoginPage).c_str(),
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watcher);
  webkit_user_script_unref(watcher);
  if (!webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view)) {
    report(view);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) report(view);
                     }),
                     nullptr);
  }
  return G_SOURCE_REMOVE;
}

// As the executable's entry point runs the application, with its backend and diagnostics kept
// on this machine.
int startup_child() {
  ::umask(077);
  vk::runtime::ignore_broken_pipe();
  vk::runtime::compact_allocator();
  vk::app::testing::keep_backend_offline();
  vk::app::testing::keep_diagnostics_offline();
  vk::runtime::Runtime runtime;
  const auto entered = runtime.enter();
  if (auto clipboard = vk::macos_standin::XClipboard::connect()) vk::macos_standin::use_pasteboard(*clipboard);
  const auto app = vk::app::build({.make_backend = vk::shell::make_gtk_backend});
  g_timeout_add(1, watch_main_view, nullptr);
  return app->run().value_or(1);
}

// A private home for every side, so that no run reads or leaves anything in the user's.
fs::path enter_private_home() {
  const fs::path home = fs::temp_directory_path() / fmt::format("vk-startup-bench-{}", ::getpid());
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

struct Side {
  std::string name;
  std::vector<Sample> samples;
  double median_of(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.*field);
    return median(values);
  }
};

// The variables that switch WebKit's compositing and sandbox; each environment sets its own.
constexpr std::array<std::string_view, 2> kWebKitSwitches{"WEBKIT_DISABLE_COMPOSITING_MODE",
                                                          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};

// One WebKit environment and the three sides measured under it.
struct Setting {
  std::string name;
  std::vector<std::string> switches;  // NAME=value
  Side app{"application"}, browser{"MiniBrowser, same page"}, hello_page{"MiniBrowser, hello page"};

  // This process's environment without WebKit's switches, then this setting's.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view entry(*variable);
      const bool a_switch = std::ranges::any_of(
          kWebKitSwitches, [&](std::string_view name) { return entry.starts_with(std::string(name) + "="); });
      if (!a_switch) env.emplace_back(entry);
    }
    env.insert(env.end(), switches.begin(), switches.end());
    return env;
  }
};

// One side's run: its command line, and the descriptor its report goes to (-1: the page server's).
struct Run {
  Side* side;
  std::vector<std::string> argv;
  int report_fd;
  std::optional<WindowSize> window_size = std::nullopt;  // MiniBrowser's, given the application's viewport
};

double ratio(const Side& ours, const Side& theirs, double Sample::*field) {
  return ours.median_of(field) / theirs.median_of(field);
}

void print_setting(const Setting& setting) {
  fmt::print("\n{}: start-up, median of {} interleaved runs (ms from spawn; memory of the process tree):\n",
             setting.name, kRounds);
  fmt::print("{:<26} {:>9} {:>8} {:>8} {:>8} {:>8} {:>8} {:>12} {:>8} {:>8} {:>8}\n", "", "viewport", "window",
             "origin", "loaded", "FCP", "screen", "screen(page)", "RSS MiB", "UI proc", "web proc");
  for (const Side* side : {&setting.app, &setting.browser, &setting.hello_page})
    fmt::print(
        "{:<26} {:>9} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>12.0f} {:>8.1f} {:>8.1f} {:>8.1f}\n", side->name,
        fmt::format("{:.0f}x{:.0f}", side->median_of(&Sample::viewport_width),
                    side->median_of(&Sample::viewport_height)),
        side->median_of(&Sample::shown_ms), side->median_of(&Sample::origin_ms), side->median_of(&Sample::loaded_ms),
        side->median_of(&Sample::paint_ms), side->median_of(&Sample::screen_ms),
        side->median_of(&Sample::screen_page_ms), side->median_of(&Sample::rss_mib),
        side->median_of(&Sample::ui_rss_mib), side->median_of(&Sample::web_rss_mib));
  const Side& app = setting.app;
  const Side& browser = setting.browser;
  fmt::print("window shown, application / MiniBrowser: {:.2f}\n", ratio(app, browser, &Sample::shown_ms));
  fmt::print("page's origin, application / MiniBrowser: {:.2f}\n", ratio(app, browser, &Sample::origin_ms));
  fmt::print("first page loaded, application / MiniBrowser: {:.2f}\n", ratio(app, browser, &Sample::loaded_ms));
  fmt::print("resident memory after start, application / MiniBrowser: {:.3f}\n", ratio(app, browser, &Sample::rss_mib));
  fmt::print(
      "first screen drawn after the page's origin: application's login page {:.0f} ms, hello page {:.0f} ms, "
      "ratio {:.2f}\n",
      app.median_of(&Sample::screen_page_ms), setting.hello_page.median_of(&Sample::screen_page_ms),
      ratio(app, setting.hello_page, &Sample::screen_page_ms));
}

}  // namespace

int main(int argc, char** argv) {
  // The application as a student's machine runs it: its event log written, and no roots file named
  // for gRPC itself.
  ::setenv("APP_ENV", "prod", 1);
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  if (argc == 2 && std::string_view(argv[1]) == "--startup-child") return startup_child();
  const std::string self = fs::read_symlink("/proc/self/exe");
  const fs::path home = enter_private_home();
  MapWatcher windows;
  if (!windows) {
    fmt::print(stderr, "no X display\n");
    return 1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  const int report_fd = fds[0];
  ::fcntl(report_fd, F_SETFL, O_NONBLOCK);
  fmt::print("load average at the start: {}\n", vk::bench::load_average());

  PageServer frontend(VK_FRONTEND_PAGE_DIR, kLoginPage, fds[1]);
  PageServer hello(VK_HELLO_PAGE_DIR, kHelloPage, fds[1]);
  std::array<Setting, 2> settings{
      Setting{.name = "WebKit's defaults"},
      Setting{.name = "compositing and sandbox off",
              .switches = {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"}},
  };
  // One round first that only warms the caches; every other round reverses the sides' order, so
  // that neither always runs after the other.
  for (int round = 0; round <= kRounds; ++round) {
    for (Setting& setting : settings) {
      std::vector<Run> runs{
          {&setting.app, {self, "--startup-child"}, fds[1]},
          {&setting.browser, {kMiniBrowser, frontend.url()}, -1, kMiniBrowserWindow},
          {&setting.hello_page, {kMiniBrowser, hello.url()}, -1, kMiniBrowserWindow},
      };
      if (round % 2 == 1) std::ranges::reverse(runs);
      for (const Run& run : runs) {
        const auto sample = measure(windows, run.argv, setting.environment(), report_fd, run.report_fd,
                                    run.window_size);
        if (!sample) {
          fmt::print(stderr, "{}, {}: the page did not report its load and first screen\n", setting.name,
                     run.side->name);
          return 1;
        }
        if (round > 0) run.side->samples.push_back(*sample);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);

  fmt::print("load average at the end: {}\n", vk::bench::load_average());
  for (const Setting& setting : settings) print_setting(setting);
  fmt::print("\nfirst page loaded, application / MiniBrowser: {:.2f} under {}, {:.2f} with {}\n",
             ratio(settings[0].app, settings[0].browser, &Sample::loaded_ms), settings[0].name,
             ratio(settings[1].app, settings[1].browser, &Sample::loaded_ms), settings[1].name);
  const std::size_t ours = first_screen_gzip(VK_FRONTEND_PAGE_DIR), theirs = first_screen_gzip(VK_HELLO_PAGE_DIR);
  fmt::print("first screen's code, gzip: application {:.0f} KB, hello page {:.0f} KB, ratio {:.2f}\n", ours / 1000.0,
             theirs / 1000.0, static_cast<double>(ours) / static_cast<double>(theirs));
  return 0;
}
