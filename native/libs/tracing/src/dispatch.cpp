/*
 * Delivers events and span changes to the layers of the installed subscriber. Dispatch takes no
 * lock here: it loads the subscriber pointer, then calls each layer whose effective filter passes
 * the level. Installing, refreshing and resetting take one mutex and also update the process-wide
 * level that enabled() reads before anything is built. Entering a span pushes it on the current
 * task's stack, ending the guard removes it, and events carry that stack as their enclosing spans.
 */
#include "dispatch.h"

#include <algorithm>

namespace vk::tracing {
namespace {

// The installed subscriber. Subscribers are never freed, not even at exit: a reset only detaches
// one, and threads (writer threads among them) may still be dispatching through it.
std::atomic<detail::Installed*> g_installed{nullptr};
// Serializes install_global, refresh_filters and reset_global.
std::mutex g_install_mutex;

std::atomic<std::uint64_t> g_next_span_id{1};

thread_local TaskContext t_default_context;
// Null means that no scope is in force, so current_context falls back to the thread's default.
thread_local TaskContext* t_current_context = nullptr;

// The filter is read anew for each notification, so a layer whose filter changes while a span is
// entered can get on_enter without on_exit, or the reverse.
template <class Notify>
void notify_span_layers(const SpanData& span, Notify notify) {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  for (const auto& entry : installed->entries) {
    if (passes(span.level(), entry.effective.load(std::memory_order_relaxed))) {
      try {
        notify(*entry.layer);
      } catch (...) {
        // A failing output must not fail the code that logs.
      }
    }
  }
}

// Call with g_install_mutex held once the subscriber is shared. A layer's max_level() runs under
// that mutex, so it must not call refresh_filters itself.
void compute_filters(detail::Installed& installed) {
  auto most_verbose = LevelFilter::off;
  for (auto& entry : installed.entries) {
    // The lower number is the stricter filter: configured debug (4) with a layer wanting warn (2)
    // gives warn.
    const auto effective = std::min(entry.configured, entry.layer->max_level());
    entry.effective.store(effective, std::memory_order_relaxed);
    most_verbose = std::max(most_verbose, effective);
  }
  // The process-wide level is the most verbose one, so that enabled() turns away only what no
  // layer wants.
  detail::g_max_level.store(most_verbose, std::memory_order_relaxed);
}

}  // namespace

std::string_view message(Error error) {
  switch (error) {
    case Error::AlreadyInstalled: return "a global subscriber is already installed";
  }
  return "unknown error";
}

std::expected<void, Error> install_global(Subscriber subscriber) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed.load(std::memory_order_acquire) != nullptr) return std::unexpected(Error::AlreadyInstalled);
  auto* installed = new detail::Installed();
  // Built at full size and filled in place, because the entries hold atomics, which cannot be
  // moved.
  installed->entries = std::vector<detail::Installed::Entry>(subscriber.entries().size());
  for (std::size_t i = 0; i < subscriber.entries().size(); ++i) {
    installed->entries[i].layer = subscriber.entries()[i].layer;
    installed->entries[i].configured = subscriber.entries()[i].filter;
  }
  compute_filters(*installed);
  // Published last, with release order, so that a thread that loads the pointer with acquire order
  // sees complete entries and filters.
  g_installed.store(installed, std::memory_order_release);
  return {};
}

void refresh_filters() {
  std::lock_guard lock(g_install_mutex);
  if (auto* installed = g_installed.load(std::memory_order_acquire)) compute_filters(*installed);
}

namespace detail {

void reset_global() {
  // Keeps detached subscribers reachable for leak checkers.
  static auto* const detached = new std::vector<Installed*>();
  std::lock_guard lock(g_install_mutex);
  if (auto* installed = g_installed.exchange(nullptr, std::memory_order_acq_rel)) detached->push_back(installed);
  // Makes enabled() false, so that later events and spans are skipped before their arguments are
  // evaluated.
  g_max_level.store(LevelFilter::off, std::memory_order_relaxed);
}

bool is_installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

bool has_layer(const Layer* layer) {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr &&
         std::ranges::any_of(installed->entries, [layer](const auto& entry) { return entry.layer.get() == layer; });
}

void dispatch_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                    const std::source_location& location) {
  dispatch_event(level, target, message, fields, current_context().spans(), location);
}

void dispatch_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                    std::span<const SpanRef> spans, const std::source_location& location) {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  // An event can pass enabled() and still find no subscriber, for instance during a reset; it is
  // then dropped.
  if (installed == nullptr) return;
  // Built once, so that every layer sees the same time. The event only borrows its texts, fields
  // and spans, so a layer that keeps them beyond the call must copy them.
  const Event event{
      level, target, message, fields, spans, location, std::this_thread::get_id(), std::chrono::system_clock::now()};
  for (const auto& entry : installed->entries) {
    // enabled() only showed that some layer wants the level, so each layer's own filter decides
    // here.
    if (passes(level, entry.effective.load(std::memory_order_relaxed))) {
      try {
        entry.layer->on_event(event);
      } catch (...) {
        // A failing output must not fail the code that logs.
      }
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Spans

SpanData::SpanData(Level level, std::string_view target, std::string_view name, std::source_location location,
                   std::vector<Field> fields)
    : id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      level_(level),
      target_(target),
      name_(name),
      location_(location),
      fields_(std::move(fields)) {}

// Runs on whichever thread drops the last reference. The members are still alive here, so layers
// can read the span's fields.
SpanData::~SpanData() {
  notify_span_layers(*this, [this](Layer& layer) { layer.on_close(*this); });
}

std::vector<Field> SpanData::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void SpanData::record(Field field) {
  std::lock_guard lock(mutex_);
  auto same_name = std::ranges::find(fields_, field.name, &Field::name);
  if (same_name != fields_.end()) {
    // Replacing the value in place keeps the field's position.
    same_name->value = std::move(field.value);
  } else {
    fields_.push_back(std::move(field));
  }
}

// A span entered twice is on the stack twice, and each guard removes one entry.
Span::Entered Span::enter() const {
  if (!data_) return {};
  auto& context = current_context();
  context.stack_.push_back(data_);
  notify_span_layers(*data_, [this](Layer& layer) { layer.on_enter(*data_); });
  return Entered(&context, data_);
}

Span::Entered& Span::Entered::operator=(Entered&& other) noexcept {
  if (this != &other) {
    // Ends the span this guard holds before taking over the other's; the self-check keeps a
    // self-assignment from ending it.
    exit();
    context_ = std::exchange(other.context_, nullptr);
    span_ = std::move(other.span_);
  }
  return *this;
}

void Span::Entered::exit() {
  // Null for a default-constructed, moved-from or already ended guard. The stored context is used
  // rather than the current one, as the guard may end on another thread.
  if (context_ == nullptr) return;
  // Remove this guard's entry even when guards end out of order (tasks sharing a thread's
  // default context interleave).
  auto& stack = context_->stack_;
  auto entry = std::find(stack.rbegin(), stack.rend(), span_);
  // Removes the innermost match: with the stack A, B, A, ending a guard of A erases the last
  // entry. next(entry).base() is the forward iterator to the element that entry refers to.
  if (entry != stack.rend()) stack.erase(std::next(entry).base());
  context_ = nullptr;
  notify_span_layers(*span_, [this](Layer& layer) { layer.on_exit(*span_); });
  // Dropped only after the layers are told, as this may be the last reference, whose end triggers
  // on_close.
  span_.reset();
}

TaskContextScope::TaskContextScope(TaskContext* context) : previous_(t_current_context) { t_current_context = context; }

// Scopes must end on the thread that opened them, in reverse order, since the pointer is per
// thread.
TaskContextScope::~TaskContextScope() { t_current_context = previous_; }

TaskContext& current_context() { return t_current_context != nullptr ? *t_current_context : t_default_context; }

}  // namespace vk::tracing
