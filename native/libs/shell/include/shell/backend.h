#pragma once
// The interface between the shell's core and a back end (GTK/WebKit, or the headless one).

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/error.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace vk::shell {

// The document in a web view's main frame that sent a call, as the back end knows it from the
// document's own commit: the URL it was committed with and the web view's page generation from
// then on. A document cannot change either while it lives.
struct SendingDocument {
  std::string url;
  std::uint64_t page_generation = 0;
};

// One call as a page sent it.
struct IncomingInvoke {
  std::string command;
  Payload payload;
  std::shared_ptr<Reply> reply;
  // None for a frame inside the page, for a document that is gone or being replaced, and for any
  // sender the back end cannot tell: such calls get no rights at all.
  std::optional<SendingDocument> document;
};

// Where a web engine keeps what pages leave behind (cookies, storage) and its cache.
struct WebsiteDataDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// What a back end asks of the shell's core.
class Host {
 public:
  virtual ~Host() = default;
  // A page called a command (main thread).
  virtual void invoke(const std::shared_ptr<Webview>& from, IncomingInvoke message) = 0;
  // The script every page gets first, before its own page scripts.
  virtual std::string bootstrap_script(const Webview& webview) = 0;
  // A request on the asset scheme, by its path. The file is looked up and decoded off the main
  // thread; `done` gets it (or nothing when there is none) on a thread of the runtime, or at once
  // on the calling thread when a prefetch has made it ready.
  virtual void serve(std::string request_path, std::function<void(std::optional<Asset>)> done) = 0;
  // A web view is about to load `url`: when it is one of the application's pages, the files it
  // will ask for first are looked up and decoded meanwhile.
  virtual void prefetch(const WebviewUrl& url) = 0;
  // A new page has replaced the previous one in the web view.
  virtual void page_changed(const Webview& webview) = 0;
  // Every window is closed.
  virtual void last_window_closed() = 0;
  virtual const std::string& asset_scheme() const = 0;
  // The web engine's folders, private to this user (0700) before the engine uses them; nothing
  // when they cannot be made private, and the engine then keeps nothing on disk.
  virtual std::optional<WebsiteDataDirs> website_data_dirs() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by the builder before anything else.
  virtual void attach(Host& host) = 0;
  virtual std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues `job` for the main thread; false once the event loop has ended. Jobs still queued when
  // it ends are dropped unrun, by the back end itself: none outlives it.
  virtual bool post(std::function<void()> job) = 0;
  // Ends the main thread's jobs as the loop's end does: those still queued are dropped unrun, which
  // fails their waiters, and later posts fail. The application calls it as it ends, before its
  // runtime's end, so that no thread of the runtime waits for a loop that runs no more jobs.
  virtual void end_jobs() = 0;
  // The application has ended, and none of its threads runs any more (called on the thread that
  // ended it): what they let go of after the loop's end that belongs to the main thread goes now.
  virtual void application_ended() {}
  // Runs the event loop on the calling (main) thread, calling `started` once it runs; returns
  // the code given to `quit`.
  virtual int run(std::function<void()> started) = 0;
  virtual void quit(int code) = 0;
};

// One navigation a web view is about to perform, in its main frame or in a frame inside its page
// (the engine does not say which).
struct Navigation {
  std::string url;
  bool by_application = false;  // the shell's own load: the first one, `navigate` or `reload`
  bool by_click = false;        // a link followed or a form sent
};

// Decides one navigation of a web view. A web view opened on an outside page never enters the
// application's own pages (they would gain the application's rights). A web view opened on the
// application's pages is never moved by a click (a link or form in any of its frames), and loads
// the application's pages only when the application asks (its first load, `navigate`, `reload`).
// The rest is the config's `on_navigation` to decide.
bool navigation_permitted(const WebviewConfig& config, const Navigation& navigation, const std::string& asset_scheme);

// Whether the main frame of a web view may show a document from `url`: one opened on the
// application's pages shows nothing else, one opened on an outside page never shows them.
bool main_frame_may_show(const WebviewConfig& config, const std::string& url, const std::string& asset_scheme);

// The origin of a call's document: Local only for the application's own pages (its asset scheme)
// in a web view opened on them; in a web view opened on an outside page it is Remote whatever the
// document's address.
Origin document_origin(WebviewUrl::Kind opened_on, const std::string& document_url, const std::string& asset_scheme);

// Whether the document `document_url` may use the camera and microphone: only the application's
// own page in the web view "main" of the window "main", where the commands of the application
// are accepted too. Never the screen.
bool may_capture_media(const std::string& window_label, const std::string& webview_label, WebviewUrl::Kind opened_on,
                       const std::string& document_url, const std::string& asset_scheme);

// The URL a new web view loads first: an application path on the asset scheme
// ("<scheme>://localhost/<path>"), or the outside URL as it is.
std::string start_url(const WebviewUrl& url, const std::string& asset_scheme);

// Runs `fn` on the back end's main thread and waits for its result (at once when called there).
// Fails with EventLoopEnded when the loop ends before the job runs.
template <class F>
auto call_on_main_thread(Backend& backend, F fn) -> std::expected<std::invoke_result_t<F>, Error> {
  using R = std::invoke_result_t<F>;
  if (backend.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // The job holds the only reference to the promise: a job the back end drops unrun breaks it,
  // which ends the wait below.
  bool posted = backend.post([promise = std::move(promise), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
}

// The real back end: GTK 3 windows with WebKitGTK 4.1 web views. Call on the main thread.
std::expected<std::shared_ptr<Backend>, Error> make_gtk_backend();

}  // namespace vk::shell
