#pragma once
// The headless back end: the same interface as the real one, with windows and web views kept
// as records, calls injected by tests, the pages' event and channel stream captured, failures
// injected per operation, and the web views' callbacks fired by tests. The thread that creates
// it is its main thread; jobs posted to the main thread run when that thread pumps.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace vk::shell {

// Operations whose failure a test can inject; each fails with the given text until cleared.
enum class HeadlessOp {
  CreateWindow,
  InnerSize,
  ScaleFactor,
  Monitors,
  AddChild,
  SetTitle,
  SetWindowFlag,
  CloseWindow,
  Show,
  Hide,
  CloseWebview,
  SetPosition,
  SetSize,
  Navigate,
  Reload,
  Url,
  Evaluate,
  Deliver,
};

// The frame of a page that sends an injected call: the page's main frame (the document it shows
// when the call is sent), or a frame inside the page.
enum class Frame { Main, Sub };

class HeadlessBackend;

class HeadlessWebview : public Webview, public std::enable_shared_from_this<HeadlessWebview> {
 public:
  HeadlessWebview(HeadlessBackend& backend, std::string window_label, WebviewConfig config, Position position,
                  Size size, std::string url);

  const std::string& label() const override { return config_.label; }
  std::string window_label() const override { return window_label_; }
  WebviewUrl::Kind opened_on() const override { return config_.url.kind; }
  std::expected<void, Error> show() override;
  std::expected<void, Error> hide() override;
  std::expected<void, Error> close() override;
  bool is_closed() const override;
  std::expected<void, Error> set_position(Position position) override;
  std::expected<void, Error> set_size(Size size) override;
  std::expected<void, Error> navigate(const std::string& url) override;
  std::expected<void, Error> reload() override;
  std::expected<std::string, Error> url() const override;
  std::expected<void, Error> evaluate_javascript(const std::string& script) override;
  std::expected<void, Error> deliver(const PageMessage& message) override;
  std::uint64_t page_generation() const override;

  // What the record holds.
  const WebviewConfig& config() const { return config_; }
  bool visible() const;
  Position position() const;
  Size size() const;
  std::vector<std::string> navigations() const;  // every URL navigated to, refused ones included
  std::vector<std::string> scripts() const;      // every script evaluated
  std::vector<PageMessage> delivered() const;    // the stream as the page received it
  std::string bootstrap() const;                 // the script the page got first
  SendingDocument document() const;              // the document the main frame shows now

  // The messages of one channel as the page hands them to its handler: in sequence order,
  // holding back any that arrive before their predecessors.
  std::vector<Json> channel_messages(std::uint32_t channel) const;
  // Holds deliveries back until released, to deliver them in another order.
  void hold_deliveries(bool on);
  std::size_t held_count() const;
  void release_held(std::size_t index);

  // Callbacks that tests fire, as the engine would. A navigation the page starts in its main
  // frame (by a script, or by a click): decided as the engine's would be, and when allowed and
  // the main frame may show the URL, a new page.
  bool fire_navigation(const std::string& url, bool by_click = false);
  void fire_page_load(PageLoadEvent::Kind kind);
  bool fire_download(const DownloadEvent& event);

 private:
  void receive(const PageMessage& message);  // the page's side of a delivery
  bool decide(const Navigation& navigation);
  void enter_page(const std::string& url);

  HeadlessBackend& backend_;
  std::string window_label_;
  WebviewConfig config_;
  mutable std::mutex mutex_;
  Position position_;
  Size size_;
  std::string url_;
  bool visible_ = true;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
  std::string bootstrap_;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
  std::vector<PageMessage> delivered_;
  bool holding_ = false;
  std::vector<PageMessage> held_;
  std::map<std::uint32_t, std::map<std::uint64_t, Json>> channel_pending_;
  std::map<std::uint32_t, std::vector<Json>> channel_received_;
};

class HeadlessWindow : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(HeadlessBackend& backend, WindowConfig config, double scale_factor);

  const std::string& label() const override { return config_.label; }
  std::expected<std::string, Error> title() const override;
  std::expected<void, Error> set_title(const std::string& title) override;
  std::expected<Size, Error> inner_size() const override;
  std::expected<double, Error> scale_factor() const override;
  std::expected<std::vector<Monitor>, Error> available_monitors() const override;
  std::expected<std::optional<Monitor>, Error> primary_monitor() const override;
  std::expected<void, Error> set_flag(WindowFlag flag, bool on) override;
  std::expected<bool, Error> flag(WindowFlag flag) const override;
  std::expected<void, Error> close() override;
  bool is_closed() const override;
  std::vector<std::shared_ptr<Webview>> webviews() const override;
  std::expected<std::shared_ptr<Webview>, Error> add_child(WebviewConfig config, Position position, Size size) override;

  const WindowConfig& config() const { return config_; }
  // Resizes the inner area (logical units), as a user would; auto-resizing web views follow.
  void resize(Size logical);
  void set_scale_factor(double factor);
  std::shared_ptr<HeadlessWebview> headless_webview(std::string_view label) const;

 private:
  HeadlessBackend& backend_;
  WindowConfig config_;
  mutable std::mutex mutex_;
  std::string title_;
  Size logical_size_;
  double scale_ = 1.0;
  WindowFlags flags_;
  bool closed_ = false;
  std::vector<std::shared_ptr<HeadlessWebview>> webviews_;
};

// A call injected by a test, answered later.
class PendingAnswer {
 public:
  bool ready() const;
  std::optional<Answer> get() const;

 private:
  friend class HeadlessBackend;
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();

  void attach(Host& host) override;
  std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override;
  bool is_main_thread() const override;
  bool post(std::function<void()> job) override;
  void end_jobs() override;
  int run(std::function<void()> started) override;
  void quit(int code) override;

  // Failure injection: the operation fails with `detail` until cleared.
  void fail(HeadlessOp op, std::string detail);
  void clear_failure(HeadlessOp op);
  std::optional<Error> failure(HeadlessOp op) const;

  // Scale factor of windows created from now on (1.0 by default).
  void set_scale_factor(double factor);
  // The monitors every window reports, and which of them is the primary one (none: the window
  // system names none). By default one 1920 x 1080 monitor at scale 1, the primary one.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary() const;

  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
  std::shared_ptr<HeadlessWebview> headless_webview(std::string_view label) const;

  // Sends a call from a web view's page, as the page's main frame (or a frame inside the page)
  // would; answered through the result. A main frame's call that reaches the core only after
  // the web view has shown another page comes from a document that is gone.
  std::shared_ptr<PendingAnswer> invoke(std::string_view webview_label, std::string command,
                                        Payload payload = Json::object(), Frame frame = Frame::Main);
  // Runs queued main-thread jobs on the calling (main) thread.
  void pump();
  // Pumps until `done` holds or the time limit passes; the limit is only a guard against hangs.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<Answer> wait(const std::shared_ptr<PendingAnswer>& answer,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<int> exit_code() const;

  Host& host() const { return *host_; }
  void notify_last_window_closed();

 private:
  std::thread::id main_thread_;
  Host* host_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;

  void run_queued_jobs(std::unique_lock<std::mutex>& lock);
  std::map<HeadlessOp, std::string> failures_;
  double scale_factor_ = 1.0;
  std::vector<Monitor> monitors_{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
  std::optional<std::size_t> primary_monitor_ = 0;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::optional<int> exit_code_;
  bool loop_ended_ = false;
};

}  // namespace vk::shell
