#include "shell/headless.h"

#include <cmath>

namespace vk::shell {
namespace {

ErrorCode code_of(HeadlessOp op) {
  switch (op) {
    case HeadlessOp::CreateWindow: return ErrorCode::WindowCreation;
    case HeadlessOp::InnerSize: return ErrorCode::SizeRetrieval;
    case HeadlessOp::ScaleFactor: return ErrorCode::ScaleFactorRetrieval;
    case HeadlessOp::Monitors: return ErrorCode::MonitorRetrieval;
    case HeadlessOp::AddChild: return ErrorCode::ChildAddition;
    default: return ErrorCode::Unavailable;
  }
}

std::unexpected<Error> closed_webview() { return std::unexpected(Error{ErrorCode::WebviewClosed, {}}); }

class HeadlessReply : public Reply {
 public:
  HeadlessReply(HeadlessBackend& backend, std::shared_ptr<PendingAnswer> pending,
                std::function<void(PendingAnswer&, const Answer&)> store)
      : backend_(backend), pending_(std::move(pending)), store_(std::move(store)) {}

  // Answers reach the page on the main thread, as with the real back end.
  void send(const Answer& answer) override {
    auto deliver = [pending = pending_, store = store_, answer] { store(*pending, answer); };
    if (backend_.is_main_thread() || !backend_.post(deliver)) deliver();
  }

 private:
  HeadlessBackend& backend_;
  std::shared_ptr<PendingAnswer> pending_;
  std::function<void(PendingAnswer&, const Answer&)> store_;
};

}  // namespace

// ---- web view ----

HeadlessWebview::HeadlessWebview(HeadlessBackend& backend, std::string window_label, WebviewConfig config,
                                 Position position, Size size, std::string url)
    : backend_(backend),
      window_label_(std::move(window_label)),
      config_(std::move(config)),
      position_(position),
      size_(size),
      url_(std::move(url)) {}

#define VK_HEADLESS_CHECK(op)                                   \
  if (auto failed = backend_.failure(op)) return std::unexpected(*failed); \
  if (is_closed()) return closed_webview()

std::expected<void, Error> HeadlessWebview::show() {
  VK_HEADLESS_CHECK(HeadlessOp::Show);
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}

std::expected<void, Error> HeadlessWebview::hide() {
  VK_HEADLESS_CHECK(HeadlessOp::Hide);
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}

std::expected<void, Error> HeadlessWebview::close() {
  VK_HEADLESS_CHECK(HeadlessOp::CloseWebview);
  std::lock_guard lock(mutex_);
  closed_ = true;
  visible_ = false;
  return {};
}

bool HeadlessWebview::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::expected<void, Error> HeadlessWebview::set_position(Position position) {
  VK_HEADLESS_CHECK(HeadlessOp::SetPosition);
  std::lock_guard lock(mutex_);
  position_ = position;
  return {};
}

std::expected<void, Error> HeadlessWebview::set_size(Size size) {
  VK_HEADLESS_CHECK(HeadlessOp::SetSize);
  std::lock_guard lock(mutex_);
  size_ = size;
  return {};
}

// The engine asks the navigation callback later, from the event loop, never within the request.
std::expected<void, Error> HeadlessWebview::navigate(const std::string& url) {
  VK_HEADLESS_CHECK(HeadlessOp::Navigate);
  backend_.post([self = shared_from_this(), url] { self->fire_navigation(url); });
  return {};
}

std::expected<void, Error> HeadlessWebview::reload() {
  VK_HEADLESS_CHECK(HeadlessOp::Reload);
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = url_;
  }
  backend_.post([self = shared_from_this(), current] { self->fire_navigation(current); });
  return {};
}

std::expected<std::string, Error> HeadlessWebview::url() const {
  if (auto failed = backend_.failure(HeadlessOp::Url)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  return url_;
}

std::expected<void, Error> HeadlessWebview::evaluate_javascript(const std::string& script) {
  VK_HEADLESS_CHECK(HeadlessOp::Evaluate);
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return {};
}

std::expected<void, Error> HeadlessWebview::deliver(const PageMessage& message) {
  VK_HEADLESS_CHECK(HeadlessOp::Deliver);
  if (backend_.is_main_thread()) {
    receive(message);
  } else if (!backend_.post([self = shared_from_this(), message] { self->receive(message); })) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

#undef VK_HEADLESS_CHECK

std::uint64_t HeadlessWebview::page_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void HeadlessWebview::receive(const PageMessage& message) {
  std::lock_guard lock(mutex_);
  if (holding_) {
    held_.push_back(message);
    return;
  }
  delivered_.push_back(message);
  const auto* channel = std::get_if<ChannelMessage>(&message);
  if (!channel) return;
  auto& pending = channel_pending_[channel->channel];
  auto& received = channel_received_[channel->channel];
  pending.emplace(channel->sequence, channel->payload);
  for (auto it = pending.find(received.size()); it != pending.end(); it = pending.find(received.size())) {
    received.push_back(std::move(it->second));
    pending.erase(it);
  }
}

std::vector<Json> HeadlessWebview::channel_messages(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  auto it = channel_received_.find(channel);
  return it == channel_received_.end() ? std::vector<Json>{} : it->second;
}

void HeadlessWebview::hold_deliveries(bool on) {
  std::lock_guard lock(mutex_);
  holding_ = on;
}

std::size_t HeadlessWebview::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void HeadlessWebview::release_held(std::size_t index) {
  PageMessage message;
  {
    std::lock_guard lock(mutex_);
    message = held_.at(index);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    holding_ = false;
  }
  receive(message);
  std::lock_guard lock(mutex_);
  holding_ = true;
}

bool HeadlessWebview::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
Position HeadlessWebview::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
Size HeadlessWebview::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}
std::vector<std::string> HeadlessWebview::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::string> HeadlessWebview::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<PageMessage> HeadlessWebview::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}
std::string HeadlessWebview::bootstrap() const {
  std::lock_guard lock(mutex_);
  return bootstrap_;
}

bool HeadlessWebview::fire_navigation(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    navigations_.push_back(url);
  }
  bool allowed = navigation_permitted(config_, url, backend_.host().asset_scheme());
  if (allowed) enter_page(url);
  return allowed;
}

bool HeadlessWebview::enter_page(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    url_ = url;
    ++generation_;
    bootstrap_ = backend_.host().bootstrap_script(*this);
  }
  backend_.host().page_changed(*this);
  return true;
}

void HeadlessWebview::fire_page_load(PageLoadEvent::Kind kind) {
  if (config_.on_page_load) config_.on_page_load(PageLoadEvent{kind, url().value_or("")});
}

bool HeadlessWebview::fire_download(const DownloadEvent& event) {
  return !config_.on_download || config_.on_download(event);
}

// ---- window ----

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
  if (auto failed = backend_.failure(HeadlessOp::SetTitle)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  title_ = title;
  return {};
}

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

std::expected<void, Error> HeadlessWindow::set_flag(bool WindowFlags::*flag, bool on) {
  if (auto failed = backend_.failure(HeadlessOp::SetWindowFlag)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  flags_.*flag = on;
  return {};
}

std::expected<bool, Error> HeadlessWindow::flag(bool WindowFlags::*flag) const {
  std::lock_guard lock(mutex_);
  return flags_.*flag;
}

std::expected<void, Error> HeadlessWindow::set_closable(bool on) { return set_flag(&WindowFlags::closable, on); }
std::expected<void, Error> HeadlessWindow::set_maximizable(bool on) { return set_flag(&WindowFlags::maximizable, on); }
std::expected<void, Error> HeadlessWindow::set_minimizable(bool on) { return set_flag(&WindowFlags::minimizable, on); }
std::expected<void, Error> HeadlessWindow::set_fullscreen(bool on) { return set_flag(&WindowFlags::fullscreen, on); }
std::expected<void, Error> HeadlessWindow::set_always_on_top(bool on) { return set_flag(&WindowFlags::always_on_top, on); }
std::expected<bool, Error> HeadlessWindow::is_closable() const { return flag(&WindowFlags::closable); }
std::expected<bool, Error> HeadlessWindow::is_maximizable() const { return flag(&WindowFlags::maximizable); }
std::expected<bool, Error> HeadlessWindow::is_minimizable() const { return flag(&WindowFlags::minimizable); }
std::expected<bool, Error> HeadlessWindow::is_fullscreen() const { return flag(&WindowFlags::fullscreen); }
std::expected<bool, Error> HeadlessWindow::is_always_on_top() const { return flag(&WindowFlags::always_on_top); }

std::expected<void, Error> HeadlessWindow::close() {
  if (auto failed = backend_.failure(HeadlessOp::CloseWindow)) return std::unexpected(*failed);
  std::vector<std::shared_ptr<HeadlessWebview>> children;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    children = webviews_;
  }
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
  if (backend_.headless_webview(config.label))
    return std::unexpected(Error{ErrorCode::ChildAddition, "a webview with label " + config.label + " exists"});
  std::string target = start_url(config.url, backend_.host().asset_scheme());
  auto webview = std::make_shared<HeadlessWebview>(backend_, config_.label, std::move(config), position, size,
                                                   "about:blank");
  {
    std::lock_guard lock(mutex_);
    webviews_.push_back(webview);
  }
  (void)webview->navigate(target);
  return webview;
}

void HeadlessWindow::resize(Size logical) {
  {
    std::lock_guard lock(mutex_);
    logical_size_ = logical;
  }
  auto inner = inner_size();
  if (!inner) return;
  for (const auto& webview : webviews())
    if (auto* child = static_cast<HeadlessWebview*>(webview.get()); child->config().auto_resize)
      (void)child->set_size(*inner);
}

void HeadlessWindow::set_scale_factor(double factor) {
  std::lock_guard lock(mutex_);
  scale_ = factor;
}

// ---- answers ----

bool PendingAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

std::optional<Answer> PendingAnswer::get() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// ---- back end ----

HeadlessBackend::HeadlessBackend() : main_thread_(std::this_thread::get_id()) {}

void HeadlessBackend::attach(Host& host) { host_ = &host; }

std::expected<std::shared_ptr<Window>, Error> HeadlessBackend::create_window(const WindowConfig& config) {
  if (auto failed = failure(HeadlessOp::CreateWindow)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<HeadlessWindow>(*this, config, scale_factor_);
  windows_.push_back(window);
  return window;
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool HeadlessBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

int HeadlessBackend::run(std::function<void()> started) {
  started();
  std::unique_lock lock(mutex_);
  while (!exit_code_) {
    wake_.wait(lock, [&] { return exit_code_ || !jobs_.empty(); });
    run_queued_jobs(lock);
  }
  loop_ended_ = true;
  jobs_.clear();
  return *exit_code_;
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

void HeadlessBackend::fail(HeadlessOp op, std::string detail) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(detail);
}

void HeadlessBackend::clear_failure(HeadlessOp op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

std::optional<Error> HeadlessBackend::failure(HeadlessOp op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{code_of(op), it->second};
}

void HeadlessBackend::set_scale_factor(double factor) {
  std::lock_guard lock(mutex_);
  scale_factor_ = factor;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_monitor_ = primary;
}

std::vector<Monitor> HeadlessBackend::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary() const {
  std::lock_guard lock(mutex_);
  if (!primary_monitor_ || *primary_monitor_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_monitor_];
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::headless_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (window->label() == label && !window->is_closed()) return window;
  return nullptr;
}

std::shared_ptr<HeadlessWebview> HeadlessBackend::headless_webview(std::string_view label) const {
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  for (const auto& window : windows)
    if (auto webview = window->headless_webview(label)) return webview;
  return nullptr;
}

void HeadlessBackend::notify_last_window_closed() {
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  for (const auto& window : windows)
    if (!window->is_closed()) return;
  host_->last_window_closed();
}

std::shared_ptr<PendingAnswer> HeadlessBackend::invoke(std::string_view webview_label, std::string command,
                                                       Payload payload, Frame frame) {
  auto pending = std::make_shared<PendingAnswer>();
  auto store = [](PendingAnswer& target, const Answer& answer) {
    std::lock_guard lock(target.mutex_);
    if (!target.answer_) target.answer_ = answer;
  };
  auto webview = headless_webview(webview_label);
  if (!webview) {
    store(*pending, std::unexpected(Error{ErrorCode::WebviewNotFound, std::string(webview_label)}.message()));
    return pending;
  }
  IncomingInvoke message{std::move(command), std::move(payload),
                         std::make_shared<HeadlessReply>(*this, pending, store), frame};
  auto dispatch = [this, webview, message = std::move(message)]() mutable { host_->invoke(webview, std::move(message)); };
  if (is_main_thread()) {
    dispatch();
  } else {
    post(std::move(dispatch));
  }
  return pending;
}

void HeadlessBackend::pump() {
  std::unique_lock lock(mutex_);
  run_queued_jobs(lock);
}

// Runs every queued job in order, without holding the lock while a job runs (jobs may queue more).
void HeadlessBackend::run_queued_jobs(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

bool HeadlessBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake for new jobs; the short slice also notices answers stored without a job.
    wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                     [&] { return !jobs_.empty(); });
  }
}

std::optional<Answer> HeadlessBackend::wait(const std::shared_ptr<PendingAnswer>& answer,
                                            std::chrono::milliseconds limit) {
  pump_until([&] { return answer->ready(); }, limit);
  return answer->get();
}

std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace vk::shell
