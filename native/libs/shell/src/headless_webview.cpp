// The headless back end's web views: records of what the page was sent and shown, and the
// engine's callbacks as tests fire them.

#include "shell/headless.h"

namespace vk::shell {
namespace {

std::unexpected<Error> closed_webview() { return std::unexpected(Error{ErrorCode::WebviewClosed, {}}); }

}  // namespace

HeadlessWebview::HeadlessWebview(HeadlessBackend& backend, std::string window_label, WebviewConfig config,
                                 Position position, Size size, std::string url)
    : backend_(backend),
      window_label_(std::move(window_label)),
      config_(std::move(config)),
      position_(position),
      size_(size),
      url_(std::move(url)) {}

// Looks for an injected failure first, so that one shows even on a closed web view. It returns
// from the method that uses it and takes the back end's and the web view's locks in turn, so it
// must stand before the method's own lock.
#define VK_HEADLESS_CHECK(op)                                              \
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

// A second close reports WebviewClosed, unlike a window's, which succeeds.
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
  // Success means only that the request is queued; decide may still refuse it, and then the URL
  // stays as it was. The job's shared pointer keeps the web view alive until then.
  backend_.post([self = shared_from_this(), url] { self->decide({.url = url, .by_application = true}); });
  return {};
}

// Goes the way of navigate with the URL shown at the time of the call. The reloaded page therefore
// counts as a new one, with a new generation and bootstrap script.
std::expected<void, Error> HeadlessWebview::reload() {
  VK_HEADLESS_CHECK(HeadlessOp::Reload);
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = url_;
  }
  backend_.post([self = shared_from_this(), current] { self->decide({.url = current, .by_application = true}); });
  return {};
}

// Leaves out the closed check, so the last URL can still be read after closing.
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

// On the main thread the message is received before this returns; from another thread it is
// queued, and a refused post is reported to the caller.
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

// Records a message as the page would see it and puts channel messages back into sequence order.
void HeadlessWebview::receive(const PageMessage& message) {
  std::lock_guard lock(mutex_);
  // A held message counts as not yet arrived: it shows up in neither delivered() nor
  // channel_messages() until release_held.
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
  // The number of messages received is also the next sequence expected, counting from 0. If 1
  // arrives first, it waits, as nothing is found for 0; when 0 arrives, the loop moves 0 and then
  // 1 across, and the count becomes 2.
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

// Switching it off lets new messages through but does not release those already held; they wait
// for release_held.
void HeadlessWebview::hold_deliveries(bool on) {
  std::lock_guard lock(mutex_);
  holding_ = on;
}

std::size_t HeadlessWebview::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Lets one held message through, out of order if wished: with A, B and C held, release_held(2) and
// then release_held(0) deliver C and then A. Later indices move down by one, and an index past the
// end throws std::out_of_range. Holding is on afterwards.
void HeadlessWebview::release_held(std::size_t index) {
  PageMessage message;
  {
    std::lock_guard lock(mutex_);
    message = held_.at(index);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    // Switched off for the call below, or receive would put the message straight back among the
    // held ones. The lock is released too, as receive takes it.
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
// Reads both under one lock, so the URL and the generation belong to the same page.
SendingDocument HeadlessWebview::document() const {
  std::lock_guard lock(mutex_);
  return {url_, generation_};
}

// Plays a navigation that the page itself starts. It is decided at once on the calling thread, not
// queued as in navigate, and the result tells whether the page was entered.
bool HeadlessWebview::fire_navigation(const std::string& url, bool by_click) {
  return decide({.url = url, .by_click = by_click});
}

// Notes the URL before it is judged, so navigations() also lists refused ones; a closed web view
// notes nothing. Both checks must agree before the page changes, and a refusal leaves URL and
// generation alone.
bool HeadlessWebview::decide(const Navigation& navigation) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    navigations_.push_back(navigation.url);
  }
  const auto& scheme = backend_.host().asset_scheme();
  if (!navigation_permitted(config_, navigation, scheme) || !main_frame_may_show(config_, navigation.url, scheme))
    return false;
  enter_page(navigation.url);
  return true;
}

void HeadlessWebview::enter_page(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    url_ = url;
    // The new number is what lets invoke tell a message of the replaced page from one of this
    // page.
    ++generation_;
    bootstrap_ = backend_.host().bootstrap_script(*this);
  }
  // Told outside the lock, so the host may ask this web view for its URL or generation.
  backend_.host().page_changed(*this);
}

void HeadlessWebview::fire_page_load(PageLoadEvent::Kind kind) {
  // An injected Url failure makes url() fail, and the event then carries an empty URL.
  if (config_.on_page_load) config_.on_page_load(PageLoadEvent{kind, url().value_or("")});
}

bool HeadlessWebview::fire_download(const DownloadEvent& event) {
  // Without a callback the download is allowed.
  return !config_.on_download || config_.on_download(event);
}

}  // namespace vk::shell
