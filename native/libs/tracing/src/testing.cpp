/*
 * Lets tests record what the tracing macros emit and drive a clock by hand. One process-wide
 * router is installed as a layer, and each ScopedCapture registers its own CaptureLayer there for
 * as long as it lives, which makes captures possible although only one subscriber can be
 * installed. Events are copied into owned strings on arrival, so they can be inspected after the
 * spans and arguments are gone.
 */
#include "tracing/testing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dispatch.h"

namespace vk::tracing::testing {
namespace {

std::vector<CapturedField> capture_fields(std::span<const Field> fields) {
  std::vector<CapturedField> captured;
  captured.reserve(fields.size());
  for (const auto& field : fields) {
    captured.push_back({std::string(field.name.text()), field.kind(), render(field.value)});
  }
  return captured;
}

// Forwards events to the live captures, each with its own filter, and wants the most verbose
// level any of them wants.
class Router : public Layer {
 public:
  // The lock is held while forwarding, so once remove() has returned no event can still be on its
  // way to that capture. Locks are taken in the order router, then capture.
  void on_event(const Event& event) override {
    std::lock_guard lock(mutex_);
    for (const auto& [capture, filter] : captures_) {
      if (passes(event.level, filter)) capture->on_event(event);
    }
  }

  LevelFilter max_level() const override {
    std::lock_guard lock(mutex_);
    auto most_verbose = LevelFilter::off;
    for (const auto& [capture, filter] : captures_) most_verbose = std::max(most_verbose, filter);
    return most_verbose;
  }

  void add(CaptureLayer* capture, LevelFilter filter) {
    {
      std::lock_guard lock(mutex_);
      captures_.emplace_back(capture, filter);
    }
    // The lock is released first because max_level() takes the same mutex, which is not recursive.
    refresh_filters();
  }

  void remove(CaptureLayer* capture) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(captures_, [capture](const auto& entry) { return entry.first == capture; });
    }
    refresh_filters();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<CaptureLayer*, LevelFilter>> captures_;
};

// The static pointer keeps the router and its captures alive when the installed subscriber is
// reset, so the same router can be installed again.
std::shared_ptr<Router> shared_router() {
  static const auto router = std::make_shared<Router>();
  return router;
}

}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  // Searches from the back, so the latest of several fields with the same name wins.
  auto found = std::ranges::find(fields.rbegin(), fields.rend(), name, &CapturedField::name);
  if (found == fields.rend()) return std::nullopt;
  return found->value;
}

std::vector<std::string> CapturedEvent::span_names() const {
  std::vector<std::string> names;
  for (const auto& span : spans) names.push_back(span.name);
  return names;
}

void CaptureLayer::on_event(const Event& event) {
  CapturedEvent captured{
      event.level, std::string(event.target),  std::string(event.message), capture_fields(event.fields),
      {},          event.location.file_name(), event.location.line()};
  for (const auto& span : event.spans) {
    captured.spans.push_back(
        {span->level(), std::string(span->target()), std::string(span->name()), capture_fields(span->fields())});
  }
  std::lock_guard lock(mutex_);
  // The copy was built before locking, so the lock covers only the append.
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureLayer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::shared_ptr<Layer> router_layer() { return shared_router(); }

ScopedCapture::ScopedCapture(LevelFilter filter) : filter_(filter), layer_(std::make_shared<CaptureLayer>()) {
  // Without a subscriber the router is installed on demand. If a test installed its own, that one
  // must already contain the router, or the check below aborts.
  if (!detail::is_installed()) {
    // Losing a race with another installer is fine as long as it installed the router too.
    (void)install_global(Subscriber().with(router_layer()));
  }
  if (!detail::has_layer(shared_router().get())) {
    // A capture that silently records nothing would let tests pass for the wrong reason.
    std::fputs("ScopedCapture: the installed subscriber lacks testing::router_layer()\n", stderr);
    std::abort();
  }
  shared_router()->add(layer_.get(), filter_);
}

ScopedCapture::~ScopedCapture() { shared_router()->remove(layer_.get()); }

FlushClock::time_point ManualFlushClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualFlushClock::call_at(time_point deadline, std::function<void()> due) {
  std::lock_guard lock(mutex_);
  pending_.add(deadline, std::move(due));
}

// Due calls run after the lock is released, so they may use now() or call_at() themselves. A call
// they add waits for a later advance(), even if its deadline has already passed.
void ManualFlushClock::advance(duration by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    due = pending_.take_due(now_);
  }
  for (auto& call : due) call();
}

void reset_global() { detail::reset_global(); }

}  // namespace vk::tracing::testing
