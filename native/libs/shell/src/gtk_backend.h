#pragma once
// The GTK back end's three objects: the back end (main loop, asset scheme, downloads), its
// windows (gtk_window.cpp) and the web views inside them (gtk_webview.cpp). Every GTK and WebKit
// call happens on the main thread; calls from other threads are posted there and, where they
// answer something, waited for.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace vk::shell {

class GtkBackend;
class GtkShellWindow;

class GtkWebview : public Webview, public std::enable_shared_from_this<GtkWebview> {
 public:
  GtkWebview(GtkBackend& backend, std::weak_ptr<GtkShellWindow> window, std::string window_label, WebviewConfig config,
             int scale);
  ~GtkWebview() override;

  // Builds the widget (main thread).
  GtkWidget* create(WebKitWebContext* context, const std::string& bootstrap);
  // Loads `url` in the main frame as the application's own load (main thread).
  void load(const std::string& url);
  void place(Position position, Size size);
  // Where the view goes in its window's overlay, in the overlay's units; none when it fills it.
  std::optional<GdkRectangle> placement() const;
  const WebviewConfig& config() const { return config_; }
  WebKitWebView* view() const { return view_; }
  // Handles one message the page posted to the script message handler, answering through
  // `answer` (main thread).
  void receive(const std::string& text, const std::shared_ptr<Reply>& answer);

  const std::string& label() const override { return config_.label; }
  std::string window_label() const override { return window_label_; }
  WebviewUrl::Kind opened_on() const override { return config_.url.kind; }
  std::expected<void, Error> show() override {
    return act([](GtkWebview& self) { self.set_shown(true); });
  }
  std::expected<void, Error> hide() override {
    return act([](GtkWebview& self) { self.set_shown(false); });
  }
  std::expected<void, Error> close() override;
  bool is_closed() const override { return closed_; }
  std::expected<void, Error> set_position(Position position) override {
    return act([position](GtkWebview& self) { self.place(position, self.size_); });
  }
  std::expected<void, Error> set_size(Size size) override {
    return act([size](GtkWebview& self) { self.place(self.position_, size); });
  }
  std::expected<void, Error> navigate(const std::string& url) override {
    return act([url](GtkWebview& self) { self.load(url); });
  }
  std::expected<void, Error> reload() override;
  std::expected<std::string, Error> url() const override;
  std::expected<void, Error> evaluate_javascript(const std::string& script) override {
    return act([script](GtkWebview& self) {
      webkit_web_view_evaluate_javascript(self.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::expected<void, Error> deliver(const PageMessage& message) override;
  std::uint64_t page_generation() const override { return generation_; }

 private:
  // Runs `op` on the main thread without waiting; fails when the web view is closed.
  template <class Op>
  std::expected<void, Error> act(Op op);

  // The document in the main frame, from its commit on: the URL it was committed with, and the
  // key its bridge announced first. Main thread only.
  struct Document {
    std::uint64_t generation = 0;
    std::string url;
    std::optional<std::string> key;
  };

  // The main-frame document that sent a call with `key`; none when it is not the document shown,
  // or when that document is being replaced.
  std::optional<SendingDocument> sender(const Json& key) const;
  void announce(const std::string& key, const std::string& url);
  // The application's own loads, by the URL the engine will ask about; and whether the engine
  // asks about one of them (which is then forgotten, with those before it).
  void remember_own_load(const std::string& url);
  bool take_own_load(const std::string& url);
  void decide_navigation(WebKitPolicyDecision* decision);
  void decide_response(WebKitPolicyDecision* decision);
  // The view is on screen when it is to be shown and its first page has arrived (main thread).
  void set_shown(bool shown);
  void first_page_arrived();
  void update_visibility();
  // Disconnects this object's handlers from the view and its content manager, and drops the view.
  void release_view();

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static gboolean on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  std::weak_ptr<GtkShellWindow> window_;
  std::string window_label_;
  WebviewConfig config_;
  int scale_;
  WebKitWebView* view_ = nullptr;  // this object's reference, dropped when the widget is destroyed
  Position position_;
  Size size_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> generation_{0};
  bool load_failed_ = false;
  bool shown_ = true;
  bool first_page_arrived_ = false;
  Document document_;
  // A load of the main frame that may replace the document is under way.
  bool replacing_ = false;
  // The application's own loads not yet asked about, by URL, and whether the engine has just been
  // told to go ahead with one that may replace the document.
  std::vector<std::string> own_loads_;
  bool own_load_allowed_ = false;
};

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkBackend& backend, WindowConfig config) : backend_(backend), config_(std::move(config)) {}
  ~GtkShellWindow() override;

  void create();  // main thread

  const std::string& label() const override { return config_.label; }
  std::expected<std::string, Error> title() const override;
  std::expected<void, Error> set_title(const std::string& title) override;
  std::expected<Size, Error> inner_size() const override;
  std::expected<double, Error> scale_factor() const override;
  std::expected<std::vector<Monitor>, Error> available_monitors() const override;
  std::expected<std::optional<Monitor>, Error> primary_monitor() const override;
  std::expected<void, Error> set_flag(WindowFlag flag, bool on) override;
  std::expected<bool, Error> flag(WindowFlag flag) const override {
    std::lock_guard lock(mutex_);
    return flags_[flag];
  }
  std::expected<void, Error> close() override;
  bool is_closed() const override { return closed_; }
  std::vector<std::shared_ptr<Webview>> webviews() const override;
  std::expected<std::shared_ptr<Webview>, Error> add_child(WebviewConfig config, Position position, Size size) override;

  GtkWidget* widget() const { return window_; }
  // Lets go of a web view whose widget has been destroyed.
  void forget(const GtkWebview& webview);

 private:
  void apply_flags();  // main thread
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  WindowFlags flags_;
  std::vector<std::shared_ptr<GtkWebview>> webviews_;
};

class GtkBackend : public Backend {
 public:
  GtkBackend() : main_thread_(std::this_thread::get_id()) {}
  ~GtkBackend() override;

  void attach(Host& host) override;
  std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> job) override;
  void end_jobs() override;
  void application_ended() override;
  int run(std::function<void()> started) override;
  void quit(int code) override;

  // Runs `release`, which finishes or lets go of engine objects, on the main thread: at once
  // there, otherwise before the loop's next job, and after the loop's end on the main thread's
  // last turn (application_ended). It is never dropped unrun, nor run on another thread.
  void release_on_main_thread(std::function<void()> release);

  Host& host() const { return *host_; }
  WebKitWebContext* context() const { return context_; }
  void window_closed();
  // Once the loop is next idle, the first time it is asked (main thread): makes and drops a
  // script context, so that the one the engine makes for the first page's first message finds
  // the script engine warm.
  void warm_up_script_engine();
  std::shared_ptr<GtkWebview> find(WebKitWebView* view) const;
  std::shared_ptr<GtkWebview> find(std::string_view label) const;

 private:
  // The jobs posted for the main thread, shared with the idle source that runs them one at a
  // time: a source GLib still holds once the back end is gone finds the queue ended and runs
  // nothing. The releases of engine objects go first, and outlive the queue's end.
  struct Jobs {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    std::deque<std::function<void()>> releases;
    bool ended = false;
    bool scheduled = false;  // an idle source is attached for the queue
  };
  static gboolean run_next_job(gpointer jobs);
  // Queues a job or a release (jobs_->mutex held).
  void enqueue_locked(std::deque<std::function<void()>>& into, std::function<void()> job);
  // Runs the releases still kept (main thread).
  void run_releases();
  // Drops the script engine's warm-up while it still waits (main thread).
  void drop_script_engine_warm_up();
  // Closes the windows and lets go of the web context (main thread).
  void release_engine();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

  std::thread::id main_thread_;
  bool script_engine_warm_up_asked_ = false;
  guint script_engine_warm_up_ = 0;  // its idle source while it waits
  Host* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
};

template <class Op>
std::expected<void, Error> GtkWebview::act(Op op) {
  if (closed_) return std::unexpected(Error{ErrorCode::WebviewClosed, {}});
  auto job = [self = shared_from_this(), op = std::move(op)]() mutable {
    if (!self->closed_) op(*self);
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(std::move(job))) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

// The observers that tests set with set_gtk_load_failure_observer, set_gtk_navigation_observer
// and set_gtk_bridge_key_observer (empty otherwise).
std::function<void(const Webview&, const std::string&)>& load_failure_observer();
std::function<void(const Webview&, const std::string&, bool)>& navigation_observer();
std::function<void(const Webview&, const std::string&, const std::string&)>& bridge_key_observer();

}  // namespace vk::shell
