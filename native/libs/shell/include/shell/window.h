#pragma once
// Windows and the web views inside them. Both are handles onto objects that the back end owns;
// every operation may be called from any thread (the back end carries it to the main thread
// when it has to) and fails with an `Error` once the object is gone.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/error.h"
#include "shell/types.h"

namespace vk::shell {

// The page a web view opens: a path of the application's own files (served on the shell's asset
// scheme) or an outside URL.
struct WebviewUrl {
  enum class Kind { App, External } kind = Kind::App;
  std::string value;
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct PageLoadEvent {
  enum class Kind { Started, Finished } kind = Kind::Started;
  std::string url;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  std::string destination;  // where the file goes (Requested) or went (Finished)
  bool success = false;     // Finished only
};

struct WebviewConfig {
  std::string label;
  WebviewUrl url;
  // Scripts run in every top-level page before the page's own scripts, in this order.
  std::vector<std::string> page_scripts;
  // Asked before every navigation (the first load and redirects included); false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
  // Told when a page starts loading and when it has loaded; a failed load is never Finished.
  std::function<void(const PageLoadEvent&)> on_page_load;
  // Asked when a download is requested (false refuses it); told when it has finished.
  std::function<bool(const DownloadEvent&)> on_download;
  // Keeps the web view filling its window's inner area when the window is resized.
  bool auto_resize = false;
};

class Webview {
 public:
  virtual ~Webview() = default;

  virtual const std::string& label() const = 0;
  virtual std::string window_label() const = 0;
  // What the web view was opened on: the application's pages or an outside page.
  virtual WebviewUrl::Kind opened_on() const = 0;

  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> hide() = 0;
  virtual std::expected<void, Error> close() = 0;
  virtual bool is_closed() const = 0;

  // Position and size inside the window's inner area, in physical pixels.
  virtual std::expected<void, Error> set_position(Position position) = 0;
  virtual std::expected<void, Error> set_size(Size size) = 0;

  virtual std::expected<void, Error> navigate(const std::string& url) = 0;
  virtual std::expected<void, Error> reload() = 0;
  virtual std::expected<std::string, Error> url() const = 0;
  // Hands a script to the page; does not wait for it to run.
  virtual std::expected<void, Error> evaluate_javascript(const std::string& script) = 0;

  // The script interface's way into the page: pushes an event or a channel message.
  virtual std::expected<void, Error> deliver(const PageMessage& message) = 0;
  // Counts the pages this web view has shown; listeners and channels of an earlier page are
  // stale once it changes.
  virtual std::uint64_t page_generation() const = 0;
};

// The settings of a window that can be switched on and off. Fullscreen on: borderless full
// screen on the monitor that shows the window.
enum class WindowFlag { Closable, Maximizable, Minimizable, Fullscreen, AlwaysOnTop };

// A window's settings, as the back ends keep them.
struct WindowFlags {
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool fullscreen = false;
  bool always_on_top = false;

  bool& operator[](WindowFlag flag) { return this->*member(flag); }
  bool operator[](WindowFlag flag) const { return this->*member(flag); }

 private:
  static bool WindowFlags::*member(WindowFlag flag) {
    switch (flag) {
      case WindowFlag::Closable: return &WindowFlags::closable;
      case WindowFlag::Maximizable: return &WindowFlags::maximizable;
      case WindowFlag::Minimizable: return &WindowFlags::minimizable;
      case WindowFlag::Fullscreen: return &WindowFlags::fullscreen;
      case WindowFlag::AlwaysOnTop: return &WindowFlags::always_on_top;
    }
    return &WindowFlags::closable;
  }
};

struct WindowConfig {
  std::string label;
  std::string title;
  Size inner_size{800, 600};           // logical
  std::optional<Size> min_inner_size;  // logical
  // The icon the window system shows for the window; the application's default when empty.
  std::optional<Icon> icon;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual std::expected<std::string, Error> title() const = 0;
  virtual std::expected<void, Error> set_title(const std::string& title) = 0;

  // Inner area in physical pixels, and the factor from logical to physical units.
  virtual std::expected<Size, Error> inner_size() const = 0;
  virtual std::expected<double, Error> scale_factor() const = 0;
  // The monitors the window can be shown on, and the primary one (none when the window system
  // names none).
  virtual std::expected<std::vector<Monitor>, Error> available_monitors() const = 0;
  virtual std::expected<std::optional<Monitor>, Error> primary_monitor() const = 0;

  virtual std::expected<void, Error> set_flag(WindowFlag flag, bool on) = 0;
  virtual std::expected<bool, Error> flag(WindowFlag flag) const = 0;

  // Closes the window and its web views. Closing the last window ends the event loop.
  virtual std::expected<void, Error> close() = 0;
  virtual bool is_closed() const = 0;

  // The web views attached to this window, in the order of attaching.
  virtual std::vector<std::shared_ptr<Webview>> webviews() const = 0;
  // Attaches a new web view at a position and size in physical pixels; waits for the main
  // thread to do it.
  virtual std::expected<std::shared_ptr<Webview>, Error> add_child(WebviewConfig config, Position position,
                                                                   Size size) = 0;
};

}  // namespace vk::shell
