// The headless back end's windows: records of their title, size, scale and settings.

#include "shell/headless.h"

#include <cmath>

namespace vk::shell {

// The title and size are read from config_, as the parameter has been moved from by then. This
// relies on config_ being declared before them in the class.
HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowConfig config, double scale_factor)
    : backend_(backend),
      config_(std::move(config)),
      title_(config_.title),
      logical_size_(config_.inner_size),
      scale_(scale_factor) {}

std::expected<std::string, Error> HeadlessWindow::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::expected<void, Error> HeadlessWindow::set_title(const std::string& title) {
  // The back end is asked before this window's lock is taken, here and in the other methods. Its
  // headless_window calls is_closed while holding its own lock, so the opposite order could
  // deadlock.
  if (auto failed = backend_.failure(HeadlessOp::SetTitle)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  title_ = title;
  return {};
}

// Converts the logical size to physical pixels, rounding halves away from zero: a width of 333 at
// scale 1.5 is 499.5 and gives 500.
std::expected<Size, Error> HeadlessWindow::inner_size() const {
  if (auto failed = backend_.failure(HeadlessOp::InnerSize)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  return Size{static_cast<std::uint32_t>(std::lround(logical_size_.width * scale_)),
              static_cast<std::uint32_t>(std::lround(logical_size_.height * scale_))};
}

std::expected<double, Error> HeadlessWindow::scale_factor() const {
  if (auto failed = backend_.failure(HeadlessOp::ScaleFactor)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  return scale_;
}

std::expected<std::vector<Monitor>, Error> HeadlessWindow::available_monitors() const {
  if (auto failed = backend_.failure(HeadlessOp::Monitors)) return std::unexpected(*failed);
  return backend_.monitors();
}

std::expected<std::optional<Monitor>, Error> HeadlessWindow::primary_monitor() const {
  if (auto failed = backend_.failure(HeadlessOp::Monitors)) return std::unexpected(*failed);
  return backend_.primary();
}

std::expected<void, Error> HeadlessWindow::set_flag(WindowFlag flag, bool on) {
  if (auto failed = backend_.failure(HeadlessOp::SetWindowFlag)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  flags_[flag] = on;
  return {};
}

std::expected<bool, Error> HeadlessWindow::flag(WindowFlag flag) const {
  std::lock_guard lock(mutex_);
  return flags_[flag];
}

// Marks the window closed, then closes its web views, then tells the back end. The last two steps
// run without the lock, since notify_last_window_closed asks this window too whether it is closed.
std::expected<void, Error> HeadlessWindow::close() {
  if (auto failed = backend_.failure(HeadlessOp::CloseWindow)) return std::unexpected(*failed);
  std::vector<std::shared_ptr<HeadlessWebview>> children;
  {
    std::lock_guard lock(mutex_);
    // A repeated close stops here, so the host is not told a second time.
    if (closed_) return {};
    closed_ = true;
    children = webviews_;
  }
  // The result is dropped on purpose: a web view closed earlier answers WebviewClosed, and that
  // must not stop the others from closing.
  for (const auto& child : children) (void)child->close();
  backend_.notify_last_window_closed();
  return {};
}

bool HeadlessWindow::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::shared_ptr<Webview>> HeadlessWindow::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Webview>> open;
  for (const auto& webview : webviews_)
    if (!webview->is_closed()) open.push_back(webview);
  return open;
}

std::shared_ptr<HeadlessWebview> HeadlessWindow::headless_webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& webview : webviews_)
    if (webview->label() == label && !webview->is_closed()) return webview;
  return nullptr;
}

std::expected<std::shared_ptr<Webview>, Error> HeadlessWindow::add_child(WebviewConfig config, Position position,
                                                                         Size size) {
  if (auto failed = backend_.failure(HeadlessOp::AddChild)) return std::unexpected(*failed);
  if (is_closed()) return std::unexpected(Error{ErrorCode::ChildAddition, "the window is closed"});
  // Labels are unique across the open web views of all windows, not just this one; closing a web
  // view frees its label.
  if (backend_.headless_webview(config.label))
    return std::unexpected(Error{ErrorCode::ChildAddition, "a webview with label " + config.label + " exists"});
  std::string target = start_url(config.url, backend_.host().asset_scheme());
  // Starts on about:blank and enters the target only when the queued navigation runs, so url()
  // reads about:blank until the queue is pumped. A failed navigate is not reported: the web view
  // is still returned.
  auto webview = std::make_shared<HeadlessWebview>(backend_, config_.label, std::move(config), position, size,
                                                   "about:blank");
  {
    std::lock_guard lock(mutex_);
    webviews_.push_back(webview);
  }
  (void)webview->navigate(target);
  return webview;
}

// Takes a logical size and gives each open web view with auto_resize the whole window in physical
// pixels: 400 by 300 at scale 2 sets them to 800 by 600.
void HeadlessWindow::resize(Size logical) {
  {
    std::lock_guard lock(mutex_);
    logical_size_ = logical;
  }
  auto inner = inner_size();
  // With an InnerSize failure injected, the window keeps its new size but the web views are left
  // as they were.
  if (!inner) return;
  for (const auto& webview : webviews())
    if (auto* child = static_cast<HeadlessWebview*>(webview.get()); child->config().auto_resize)
      (void)child->set_size(*inner);
}

// Changes what inner_size reports from now on; the web views keep their sizes until the next
// resize.
void HeadlessWindow::set_scale_factor(double factor) {
  std::lock_guard lock(mutex_);
  scale_ = factor;
}

}  // namespace vk::shell
