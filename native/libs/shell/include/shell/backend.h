#pragma once
// The interface between the shell's core and a back end (GTK/WebKit, or the headless one).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/error.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace vk::shell {

// One call as a page sent it.
struct IncomingInvoke {
  std::string command;
  Payload payload;
  std::shared_ptr<Reply> reply;
};

// What a back end asks of the shell's core.
class Host {
 public:
  virtual ~Host() = default;
  // A page called a command (main thread).
  virtual void invoke(const std::shared_ptr<Webview>& from, IncomingInvoke message) = 0;
  // The script every page gets first, before its own page scripts.
  virtual std::string bootstrap_script(const Webview& webview) = 0;
  // A request on the asset scheme, by its path.
  virtual std::optional<Asset> serve(std::string_view request_path) = 0;
  // A new page has replaced the previous one in the web view.
  virtual void page_changed(const Webview& webview) = 0;
  // Every window is closed.
  virtual void last_window_closed() = 0;
  virtual const std::string& asset_scheme() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by the builder before anything else.
  virtual void attach(Host& host) = 0;
  virtual std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues `job` for the main thread; false once the event loop has ended.
  virtual bool post(std::function<void()> job) = 0;
  // Runs the event loop on the calling (main) thread, calling `started` once it runs; returns
  // the code given to `quit`.
  virtual int run(std::function<void()> started) = 0;
  virtual void quit(int code) = 0;
};

// The real back end: GTK 3 windows with WebKitGTK 4.1 web views. Call on the main thread.
std::expected<std::shared_ptr<Backend>, Error> make_gtk_backend();

}  // namespace vk::shell
