// What typing and resting cost a student's machine, under a virtual X server: the whole real
// application on its exam page against MiniBrowser on a bare editor page. The application runs in
// this process with its embedded frontend on the demo exam's first question, whose textual answer
// is the rich-text editor; WebKitGTK's MiniBrowser shows a page with a bare editor of the same
// library and the answer editor's own extensions (bench/editor-page), served from loopback. Keys
// reach both as real key events (XTest): bursts of 60 at 12 a second into an empty answer and into
// one of about 2,000 words. A sample is the CPU time (user and system, from /proc) of every
// process of the side, each kind apart: its own process (the application, less this bench's own
// threads; MiniBrowser's), its web processes and its network process, from before its burst until
// a second after the page shows the last key, per key; the text is then checked to hold every key.
// The sides alternate, and the bench prints their medians and ratios, by process and for all of
// them. Then the cost at rest: every process of each side over 10 s with the page open and nothing
// typed, once with the editor focused (its caret blinking, on both sides) and once blurred, as a
// share of a core. Both pages are shown in views of the same size. The exam page is opened afresh
// for each part, so its 10-minute clock never runs out. The backend is out of reach, as for the
// demo exam offline: its address and the diagnostics' resolver refuse at once.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "granted_app.h"
#include "bench_ratios/interleaved.h"
#include "bench_ratios/processes.h"
#include "gtk_probe.h"
#include "http_test_server/http_test_server.h"
#include "test-files/proc_files.h"

// Last: X11's macros (Status, Bool, None) clash with names in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr auto kDeadline = 60s;  // only against a hang
// A burst: what a student types in five seconds.
constexpr const char* kBurst = "the quick brown fox jumps over the lazy dog and types on with";
constexpr auto kKeyInterval = std::chrono::milliseconds(1000 / 12);
// Before a burst, for the work of the reset to end; after the page shows it, for the work of its
// last keys.
constexpr auto kSettle = 1s;
constexpr auto kIdleSpan = 10s;
constexpr int kAttempts = 5;
constexpr int kWindowGap = 20;
constexpr double kKeyGoal = 2.0;
constexpr double kIdleGoal = 0.01;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// An essay of `words` words in paragraphs of a hundred, the same on every run.
std::string essay_html(int words) {
  static const std::vector<std::string> vocabulary{
      "light",  "energy", "plants", "water", "carbon",  "sugar",    "leaves", "the",     "and",    "of",
      "cells",  "growth", "oxygen", "roots", "process", "chemical", "green",  "through", "makes",  "into",
      "stores", "uses",   "air",    "sun",   "during",  "which",    "their",  "from",    "energy", "light"};
  std::uint32_t seed = 12345;
  std::string html;
  for (int word = 0; word < words; ++word) {
    if (word % 100 == 0) html += "<p>";
    seed = seed * 1664525 + 1013904223;
    html += vocabulary[(seed >> 16) % vocabulary.size()];
    html += word % 100 == 99 || word == words - 1 ? ".</p>" : " ";
  }
  return html;
}

// ---- processes ----

// The threads of this process that drive the bench, not the application: left out of its CPU time.
constexpr const char* kDriverThread = "bench-driver";
const std::vector<std::string> kBenchThreads{kDriverThread, vk::http_test_server::HttpTestServer::kThreadName};

// A side's processes: its own (the application in this process, or MiniBrowser's UI process), and
// WebKit's web and network processes that it started.
struct Processes {
  pid_t own = 0;
  std::vector<pid_t> web, network;
};
const std::vector<std::string> kProcessKinds{"own process", "web process", "network process"};

// WebKit's processes of one kind (by the start of their name) below `root`, leaving out those below
// `other` (0: none).
std::vector<pid_t> webkit_processes(pid_t root, pid_t other, std::string_view kind) {
  std::vector<pid_t> others = other ? vk::bench::process_tree(other) : std::vector<pid_t>{};
  std::vector<pid_t> found;
  for (const pid_t pid : vk::bench::process_tree(root))
    if (std::ranges::find(others, pid) == others.end() &&
        vk::test_files::read_proc_file(fmt::format("/proc/{}/comm", pid)).value_or("").starts_with(kind))
      found.push_back(pid);
  return found;
}

Processes side_processes(pid_t root, pid_t other) {
  return {root, webkit_processes(root, other, "WebKitWebProces"), webkit_processes(root, other, "WebKitNetworkPr")};
}

// The CPU seconds (user and system) of one /proc stat file, with those of the children it has
// reaped when `children` is set; nothing when it cannot be read or its process has gone.
std::optional<double> stat_seconds(const std::string& path, bool children) {
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto read = vk::test_files::read_proc_file(path);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // utime, stime, cutime and cstime are the 12th to 15th fields after the name.
  for (int i = 0; i < 11; ++i) rest >> field;
  unsigned long long user = 0, system = 0, children_user = 0, children_system = 0;
  if (!(rest >> user >> system >> children_user >> children_system)) return std::nullopt;
  return static_cast<double>(user + system + (children ? children_user + children_system : 0)) / ticks_per_second;
}

// A side's own process: all its threads, gone ones and reaped children (the stand-in's tools)
// included, less the threads that drive the bench; nothing when it has gone.
std::optional<double> own_seconds(pid_t pid) {
  auto total = stat_seconds(fmt::format("/proc/{}/stat", pid), true);
  if (!total) return std::nullopt;
  const auto tasks = vk::test_files::list_proc_folder(fmt::format("/proc/{}/task", pid));
  if (!tasks) return std::nullopt;
  for (const auto& task : *tasks) {
    // A thread that has ended since the listing used nothing the process's total does not hold.
    std::string name = vk::test_files::read_proc_file(task / "comm").value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (std::ranges::find(kBenchThreads, name) == kBenchThreads.end()) continue;
    const auto bench_thread = stat_seconds(task / "stat", false);
    if (!bench_thread) return std::nullopt;
    *total -= *bench_thread;
  }
  return total;
}

// The CPU seconds each kind of the side's processes has used, in the order of kProcessKinds;
// nothing when one has gone.
std::optional<vk::bench::Parts> cpu_seconds(const Processes& processes) {
  const auto sum = [](const std::vector<pid_t>& pids) -> std::optional<double> {
    double total = 0;
    for (const pid_t pid : pids) {
      const auto seconds = stat_seconds(fmt::format("/proc/{}/stat", pid), true);
      if (!seconds) return std::nullopt;
      total += *seconds;
    }
    return total;
  };
  const auto own = own_seconds(processes.own);
  const auto web = sum(processes.web), network = sum(processes.network);
  if (!own || !web || !network || processes.web.empty()) return std::nullopt;
  return vk::bench::Parts{*own, *web, *network};
}

// What the side's processes used from `before` to `after`, each divided by `count`.
std::optional<vk::bench::Parts> used(const std::optional<vk::bench::Parts>& before,
                                     const std::optional<vk::bench::Parts>& after, double count) {
  if (!before || !after) return std::nullopt;
  vk::bench::Parts parts;
  for (std::size_t kind = 0; kind < before->size(); ++kind) parts.push_back(((*after)[kind] - (*before)[kind]) / count);
  return parts;
}

// ---- the keyboard and pointer, as the X server gets them from a person ----

class XInput {
 public:
  XInput() : display_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  struct Size {
    int width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  // The mapped top-level window of the process `pid`, once there is one.
  std::optional<Window> window_of(pid_t pid) {
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      Window root_return, parent, *children = nullptr;
      unsigned int count = 0;
      XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
      std::optional<Window> found;
      for (unsigned int i = 0; i < count && !found; ++i)
        if (property_pid(children[i], wm_pid) == pid && viewable(children[i])) found = children[i];
      if (children) XFree(children);
      if (found) return found;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // The keyboard focus to `window`, as a window manager gives it. The windows stand side by side
  // and none is raised over another: the application's window, covered and shown again, keeps
  // the engine drawing for seconds, which would fall into the samples.
  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  Size screen() {
    return {DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
  }

  void move(Window window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XSync(display_, False);
  }

  Size size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  void resize(Window window, Size size) {
    XResizeWindow(display_, window, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    XSync(display_, False);
  }

  void click(Window window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  void key(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

  // One key per character (lower-case letters and spaces) at the typing pace.
  void type(std::string_view text) {
    auto next = Clock::now();
    for (const char character : text) {
      std::this_thread::sleep_until(next);
      key(character == ' ' ? XK_space : static_cast<KeySym>(XK_a + (character - 'a')));
      next += kKeyInterval;
    }
    XSync(display_, False);
  }

 private:
  pid_t property_pid(Window window, Atom atom) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display_, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1)
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  Display* display_;
};

// ---- the two sides ----

// A page with an answer editor that the bench can fill, type into and check.
class Side {
 public:
  virtual ~Side() = default;
  // Fills the editor with `html` and either puts the caret at its end and the keyboard on it or
  // takes the focus from it; the text's length, or nothing when the page did not answer.
  virtual std::optional<std::size_t> reset(const std::string& html, bool focus = true) = 0;
  virtual std::optional<std::size_t> text_length() = 0;
  virtual Processes processes() const = 0;
};

// The application's exam page, driven through its web view from this thread.
class ExamPage : public Side {
 public:
  ExamPage(vk::app::testing::PageDriver& driver, XInput& input, pid_t minibrowser)
      : driver_(driver), input_(input), minibrowser_(minibrowser) {}

  // Opens the demo exam afresh on its first question; the error says which step failed.
  std::string open() {
    if (!driver_.app()->webview("main")->navigate("app://localhost/demo")) return "the main view did not navigate";
    if (auto shown = driver_.shows("location.pathname === '/demo' && button('Go to first question')"); !shown)
      return std::string(shown.message()) + "; it shows " +
             driver_.page("return location.href + ': ' + document.body.innerText;");
    if (auto clicked = driver_.click("Go to first question"); !clicked) return clicked.message();
    if (auto editor = driver_.shows("document.querySelector('.answer-editor')?.editor && "
                                    "!document.querySelector('[data-overlay]')");
        !editor)
      return editor.message();
    const auto found = driver_.on_main([] {
      GtkWindow* main = vk::app::testing::main_window();
      WebKitWebView* view = vk::app::testing::view_showing("app://");
      if (!main || !view) return std::pair{Window{0}, XInput::Size{}};
      gtk_widget_grab_focus(GTK_WIDGET(view));
      return std::pair{Window{GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main)))},
                       XInput::Size{gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                    gtk_widget_get_allocated_height(GTK_WIDGET(view))}};
    });
    if (!found || found->first == 0) return "no main window";
    std::tie(window_, view_size_) = *found;
    return "";
  }

  std::optional<std::size_t> reset(const std::string& html, bool focus) override {
    input_.focus(window_);
    return number(driver_.page(
        fmt::format("const editor = document.querySelector('.answer-editor').editor;"
                    "editor.commands.setContent({}); editor.commands.{}; return editor.state.doc.textContent.length;",
                    vk::shell::Json(html).dump(), focus ? "focus('end')" : "blur()")));
  }

  std::optional<std::size_t> text_length() override {
    return number(driver_.page("return document.querySelector('.answer-editor').editor.state.doc.textContent.length;"));
  }

  Processes processes() const override { return side_processes(::getpid(), minibrowser_); }

  XInput::Size view_size() const { return view_size_; }

 private:
  static std::optional<std::size_t> number(const std::string& answer) {
    if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(answer);
  }

  vk::app::testing::PageDriver& driver_;
  XInput& input_;
  pid_t minibrowser_;
  Window window_ = 0;
  XInput::Size view_size_;
};

// MiniBrowser showing the bare editor page, driven with keys; the page reports to the server.
class BarePage : public Side {
 public:
  BarePage(vk::http_test_server::HttpTestServer& server, XInput& input, pid_t pid, Window window)
      : server_(server), input_(input), pid_(pid), window_(window) {}

  std::optional<std::size_t> reset(const std::string& html, bool focus) override {
    server_.route("/answer.html", vk::http_test_server::Response::html(html));
    return ask(focus ? XK_F2 : XK_F3, "ready");
  }

  std::optional<std::size_t> text_length() override { return ask(XK_F4, "length"); }

  Processes processes() const override { return side_processes(pid_, 0); }

  // Sizes MiniBrowser's window so that the page gets `view`, as the application's page has it:
  // the cost of drawing a frame grows with its size.
  bool fit(XInput::Size view) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (!ask(XK_F4, "length")) return false;
      if (view_ == view) return true;
      const XInput::Size window = input_.size(window_);
      input_.resize(window_, {window.width + view.width - view_.width, window.height + view.height - view_.height});
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  XInput::Size view_size() const { return view_; }

 private:
  // Presses `key` and waits for the page's report "<what>=<length>&view=<width>x<height>".
  std::optional<std::size_t> ask(KeySym key, const std::string& what) {
    server_.clear_requests();
    input_.focus(window_);
    input_.key(key);
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      for (const auto& request : server_.requests()) {
        std::size_t length = 0;
        char name[16] = {};
        if (std::sscanf(request.target.c_str(), "/report?%15[a-z]=%zu&view=%dx%d", name, &length, &view_.width,
                        &view_.height) == 4 &&
            what == name)
          return length;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  vk::http_test_server::HttpTestServer& server_;
  XInput& input_;
  pid_t pid_;
  Window window_;
  XInput::Size view_;
};

// Whether `side` shows `length` characters before the deadline, asked every quarter second.
bool shows_length(Side& side, std::size_t length) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (side.text_length() == length) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// One burst into `side` after filling it with `html`: its processes' CPU seconds per key, from
// before the first key until kSettle after the page shows the last.
std::optional<vk::bench::Parts> typing_sample(Side& side, XInput& input, const std::string& html) {
  const std::string_view burst = kBurst;
  const auto filled = side.reset(html);
  if (!filled) return std::nullopt;
  const auto processes = side.processes();
  std::this_thread::sleep_for(kSettle);
  const auto before = cpu_seconds(processes);
  input.type(burst);
  if (!shows_length(side, *filled + burst.size())) {
    fmt::print(stderr, "the page did not show the burst within {} s\n", kDeadline.count());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  return used(before, cpu_seconds(processes), static_cast<double>(burst.size()));
}

// The side's processes' CPU seconds over kIdleSpan with the page open, an empty answer and nothing
// typed; the editor focused (its caret blinks) or not.
std::optional<vk::bench::Parts> idle_sample(Side& side, bool focused) {
  if (!side.reset("", focused)) return std::nullopt;
  const auto processes = side.processes();
  std::this_thread::sleep_for(kSettle);
  const auto before = cpu_seconds(processes);
  std::this_thread::sleep_for(kIdleSpan);
  return used(before, cpu_seconds(processes), 1.0);
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// Spawns MiniBrowser on `url`; its pid, or 0.
pid_t spawn_minibrowser(const std::string& url) {
  std::vector<std::string> argv{kMiniBrowser, url};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : 0;
}

void end_process_tree(pid_t root) {
  for (const pid_t pid : vk::bench::process_tree(root)) ::kill(pid, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

// Waits until the bare page reports `what` to the server.
bool reported(vk::http_test_server::HttpTestServer& server, const std::string& what) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    for (const auto& request : server.requests())
      if (request.target.starts_with("/report?" + what)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Serves the bare editor page's build, every other path the page itself.
void serve_page(vk::http_test_server::HttpTestServer& server, const fs::path& dist) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ttf", "font/ttf"},       {".svg", "image/svg+xml"}};
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const auto type = types.find(entry.path().extension().string());
    server.route("/" + fs::relative(entry.path(), dist).string(),
                 vk::http_test_server::Response::from_file(
                     entry.path(), type == types.end() ? "application/octet-stream" : type->second));
  }
  server.route("/", vk::http_test_server::Response::from_file(dist / "index.html", "text/html"));
  server.route("/report", vk::http_test_server::Response::with_status(204));
}

// Drives both sides from its own thread while the application's loop runs; false on a failure,
// said on stderr.
bool run_bench(vk::app::testing::PageDriver& driver) {
  auto server_or = vk::http_test_server::HttpTestServer::start();
  if (!server_or) {
    fmt::print(stderr, "no page server: {}\n", server_or.error());
    return false;
  }
  auto& server = **server_or;
  serve_page(server, VK_EDITOR_PAGE_DIR);
  XInput input;
  if (!input || !driver.bridge_loaded()) {
    fmt::print(stderr, "no X display, or the application's page did not load\n");
    return false;
  }

  const pid_t minibrowser = spawn_minibrowser(server.url("/"));
  struct Ending {
    pid_t pid;
    ~Ending() {
      if (pid) end_process_tree(pid);
    }
  } ending{minibrowser};
  const auto bare_window = minibrowser ? input.window_of(minibrowser) : std::nullopt;
  if (!bare_window || !reported(server, "loaded")) {
    fmt::print(stderr, "MiniBrowser did not show the bare editor page\n");
    return false;
  }
  ExamPage exam(driver, input, minibrowser);
  BarePage bare(server, input, minibrowser, *bare_window);
  const auto open_exam = [&] {
    const auto failed = exam.open();
    if (!failed.empty())
      fmt::print(stderr, "the application did not open the demo exam's first question: {}\n", failed);
    return failed.empty();
  };
  // MiniBrowser's window to the right of the application's, then its page gets the keyboard
  // (its address bar may have it first).
  if (!open_exam()) return false;
  const int right = exam.view_size().width + kWindowGap;
  input.move(*bare_window, right, 0);
  input.focus(*bare_window);
  input.click(*bare_window, 300, 300);
  if (!bare.fit(exam.view_size())) {
    fmt::print(stderr, "the bare page's view could not be made the size of the application's\n");
    return false;
  }
  const XInput::Size screen = input.screen(),
                     needed{right + input.size(*bare_window).width, input.size(*bare_window).height};
  if (screen.width < needed.width || screen.height < needed.height) {
    fmt::print(stderr, "the screen ({}x{}) cannot show both windows side by side ({}x{})\n", screen.width,
               screen.height, needed.width, needed.height);
    return false;
  }
  fmt::print("both pages in a view of {}x{}, side by side\n", bare.view_size().width, bare.view_size().height);

  const int rounds = env_int("VK_TYPING_BENCH_ROUNDS", 11);
  const int idle_rounds = env_int("VK_TYPING_BENCH_IDLE_ROUNDS", 5);
  fmt::print("load average at the start: {}\n", vk::bench::load_average());

  std::map<int, vk::bench::PartsResult> typing;
  for (const int words : {0, 2000}) {
    if (!open_exam()) return false;
    const std::string html = words ? essay_html(words) : "";
    const auto result = vk::bench::compare_parts(
        fmt::format("CPU per key, answer of {} words (application on the exam page vs MiniBrowser on the bare editor)",
                    words),
        kProcessKinds, [&] { return typing_sample(exam, input, html); },
        [&] { return typing_sample(bare, input, html); }, rounds);
    if (!result) return false;
    typing[words] = *result;
  }
  std::map<bool, vk::bench::PartsResult> idle;
  for (const bool focused : {true, false}) {
    if (!open_exam()) return false;
    const auto result = vk::bench::compare_parts(
        fmt::format("CPU over {} s at rest, editor {} (application vs MiniBrowser)", kIdleSpan.count(),
                    focused ? "focused" : "blurred"),
        kProcessKinds, [&] { return idle_sample(exam, focused); }, [&] { return idle_sample(bare, focused); },
        idle_rounds);
    if (!result) return false;
    idle[focused] = *result;
  }
  fmt::print("load average at the end: {}\n", vk::bench::load_average());

  for (const auto& [words, result] : typing)
    fmt::print("CPU per key, all processes, answer of {} words: application / MiniBrowser {} (goal <= {:.1f}: {})\n",
               words, vk::bench::ratio_text(result.total.ratio), kKeyGoal, verdict(result.total.ratio <= kKeyGoal));
  const double span = static_cast<double>(kIdleSpan.count());
  for (const bool focused : {true, false}) {
    const auto& total = idle[focused].total;
    fmt::print(
        "at rest, editor {}, all processes, share of a core: application {:.4f}, MiniBrowser {:.4f}, ratio {} "
        "(goal <= {:.2f}: {})\n",
        focused ? "focused" : "blurred", total.ours / span, total.theirs / span, vk::bench::ratio_text(total.ratio),
        kIdleGoal, verdict(total.ours / span <= kIdleGoal));
  }
  return true;
}

// Runs this program again with `argument` added and `variable` set (or not): its exit status.
int run_pass(const char* argument, const char* variable) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) env.emplace_back(*entry);
  if (variable) env.emplace_back(variable);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe"), pass = argument;
  char* argv[] = {self.data(), pass.data(), nullptr};
  std::fflush(stdout);
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return 1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed, also into a file or a pipe: a long run shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // WebKit reads its compositing setting once, at its start: unless one is given, each setting
  // gets a pass of its own, WebKit's default first, then with compositing off as the GUI tests
  // run.
  constexpr const char* kPass = "--one-pass";
  if (!(argc == 2 && std::string_view(argv[1]) == kPass) && !std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) {
    const int first = run_pass(kPass, nullptr);
    const int second = run_pass(kPass, "WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return first != 0 ? first : second;
  }
  // The application as a student's machine runs it: its event log written, and no roots file named
  // for gRPC itself.
  ::setenv("APP_ENV", "prod", 1);
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  // Root under a bare X server, as the GUI tests run; MiniBrowser inherits the same.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  fmt::print("== WebKit compositing: {}\n",
             std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ? "off (WEBKIT_DISABLE_COMPOSITING_MODE=1)" : "default");
  return vk::app::testing::run_granted_app("vk-typing-bench", kDriverThread, kDeadline, run_bench) ? 0 : 1;
}
