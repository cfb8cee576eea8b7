#pragma once
// Structured logging: events and spans with levels, targets and ordered fields, dispatched to
// the layers of one process-wide subscriber.
//
// Raising an event:
//   VK_INFO("lockdown_ipc::client", "connected");
//   VK_WARN("grpc::network_manager", fmt::format("retry {}", n), vk::tracing::field("attempt", n),
//           vk::tracing::display_field("err", error));
//   VK_ERROR("grpc::network_manager", "", vk::tracing::field("error", status_text));  // no message
// Neither the message nor the fields are evaluated when no layer wants the level: the check is
// one relaxed atomic load.
//
// Fields: field(name, value) records texts, integers, floats and booleans as they are;
// debug_field(name, text) records a text that already is a debug form (shown without quotes),
// debug_field(name, record) the record's debug form (see debug.h); display_field(name, value)
// the value's fmt display form, also shown without quotes. Field names are string literals.
//
// Spans:
//   auto span = VK_INFO_SPAN("lockdown_core::executor", "run_operation", vk::tracing::field("id", id));
//   auto entered = span.enter();          // events until `entered` ends record the span
//   span.record(vk::tracing::field("return", 1));
//   co_await vk::tracing::instrument(span, work());   // see instrument.h

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tracing/debug.h"

namespace vk::tracing {

// ---------------------------------------------------------------------------------------------
// Levels

// Severity of an event or span. The numbers match the digits of a level filter text.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The most verbose level that passes; `off` passes nothing.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_name(LevelFilter filter);

// Reads a level filter text: trace, debug, info, warn, error or off in any letter case, or a
// number 0 (off) to 5 (trace); the empty text means error; anything else means info.
LevelFilter parse_level_filter(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Fields

// A field name: a string literal (or, through from_static, text that lives as long as the
// process), so that events and spans never own or copy their names.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&name)[N]) : text_(name, N - 1) {}
  static constexpr FieldName from_static(std::string_view name) { return FieldName(name, 0); }

  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(FieldName a, FieldName b) { return a.text_ == b.text_; }

 private:
  constexpr FieldName(std::string_view name, int) : text_(name) {}
  std::string_view text_;
};

// A text that already is a debug form; rendered as it stands, without quotes.
struct DebugText {
  std::string text;
  friend bool operator==(const DebugText&, const DebugText&) = default;
};

// The kinds of field value, in the order of FieldValue's alternatives.
enum class FieldKind : std::uint8_t { text, signed_integer, unsigned_integer, floating, boolean, debug };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, DebugText>;

struct Field {
  FieldName name;
  FieldValue value;

  FieldKind kind() const { return static_cast<FieldKind>(value.index()); }
};

// Appends the value as formatters show it: texts and debug texts as they stand, integers in
// decimal, booleans as true/false, floats as their debug form (append_float).
void append_rendered(std::string& out, const FieldValue& value);
std::string render(const FieldValue& value);

template <class T>
inline constexpr bool kUnsupportedFieldType = false;

template <class T>
Field field(FieldName name, T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return {name, value};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {name, static_cast<std::int64_t>(value)};
  } else if constexpr (std::is_integral_v<U>) {
    return {name, static_cast<std::uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {name, static_cast<double>(value)};
  } else if constexpr (std::is_same_v<U, std::string>) {
    return {name, std::string(std::forward<T>(value))};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return {name, std::string(std::string_view(value))};
  } else {
    static_assert(kUnsupportedFieldType<U>, "use debug_field or display_field for this type");
  }
}

// A text given as a debug form is recorded as it stands; any other value as its debug form.
template <class T>
Field debug_field(FieldName name, T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return {name, DebugText{std::string(std::forward<T>(value))}};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return {name, DebugText{std::string(std::string_view(value))}};
  } else {
    return {name, DebugText{debug_string(value)}};
  }
}

// The value's fmt display form, recorded like a debug text (without quotes).
template <class T>
Field display_field(FieldName name, const T& value) {
  return {name, DebugText{fmt::to_string(value)}};
}

// ---------------------------------------------------------------------------------------------
// Spans and task contexts

class TaskContext;

// The shared state of one enabled span. Layers receive it on enter, exit and close and through
// the spans of an event.
class SpanData {
 public:
  SpanData(Level level, std::string_view target, std::string_view name, std::source_location location,
           std::vector<Field> fields);
  ~SpanData();  // notifies the layers that the span closed
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  std::uint64_t id() const { return id_; }
  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  std::string_view name() const { return name_; }
  std::source_location location() const { return location_; }
  // A copy of the fields in their order (recording may go on concurrently).
  std::vector<Field> fields() const;
  // Replaces the field of that name or appends it.
  void record(Field field);

 private:
  std::uint64_t id_;
  Level level_;
  std::string target_;
  std::string name_;
  std::source_location location_;
  mutable std::mutex mutex_;
  std::vector<Field> fields_;
};

using SpanRef = std::shared_ptr<SpanData>;

// A handle to a span; copies share it. A default-constructed span (or one created below every
// layer's level) is disabled: entering and recording do nothing. One that is not kept closes at
// once, never entered.
class [[nodiscard]] Span {
 public:
  class [[nodiscard]] Entered {
   public:
    Entered() = default;
    Entered(Entered&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)), span_(std::move(other.span_)) {}
    Entered& operator=(Entered&& other) noexcept;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() { exit(); }

   private:
    friend class Span;
    Entered(TaskContext* context, SpanRef span) : context_(context), span_(std::move(span)) {}
    void exit();

    TaskContext* context_ = nullptr;
    SpanRef span_;
  };

  Span() = default;
  explicit Span(SpanRef data) : data_(std::move(data)) {}

  bool enabled() const { return data_ != nullptr; }
  const SpanRef& data() const { return data_; }

  // Pushes the span on the current task's span stack until the guard ends.
  Entered enter() const;
  void record(Field field) const {
    if (data_) data_->record(std::move(field));
  }

 private:
  SpanRef data_;
};

// The span stack of one task (outermost first). The runtime gives each task its own and installs
// it with TaskContextScope around every resumption, so spans follow a task across threads.
// A span entered in a task stays on its context until the guard ends, across suspensions, so the
// context must outlive the task's coroutine frames. A spawned task starts from a copy of
// current_context().
class TaskContext {
 public:
  std::span<const SpanRef> spans() const { return stack_; }

 private:
  friend class Span;
  std::vector<SpanRef> stack_;
};

// Makes `context` the current one on this thread until the scope ends, then restores the previous.
class [[nodiscard]] TaskContextScope {
 public:
  explicit TaskContextScope(TaskContext* context);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  TaskContext* previous_;
};

// The context of the scope in force on this thread, else this thread's own default context.
TaskContext& current_context();

// ---------------------------------------------------------------------------------------------
// Events, layers and the subscriber

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;  // empty when the event has no message
  std::span<const Field> fields;
  std::span<const SpanRef> spans;  // the enclosing spans, outermost first
  std::source_location location;
  std::thread::id thread;
  std::chrono::system_clock::time_point time;
};

// One output of the subscriber. Callbacks run on the thread that raised the event or used the
// span, possibly on many threads at once, and must not throw.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_enter(const SpanData&) {}
  virtual void on_exit(const SpanData&) {}
  virtual void on_close(const SpanData&) {}
  // The most verbose level the layer wants now; with the filter given at installation the
  // stricter one applies. A layer whose wish changes calls refresh_filters().
  virtual LevelFilter max_level() const { return LevelFilter::trace; }
};

// An ordered list of layers, each with its own level filter.
class Subscriber {
 public:
  struct Entry {
    std::shared_ptr<Layer> layer;
    LevelFilter filter;
  };

  Subscriber& with(std::shared_ptr<Layer> layer, LevelFilter filter = LevelFilter::trace) & {
    entries_.push_back({std::move(layer), filter});
    return *this;
  }
  Subscriber&& with(std::shared_ptr<Layer> layer, LevelFilter filter = LevelFilter::trace) && {
    return std::move(with(std::move(layer), filter));
  }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

enum class Error : std::uint8_t { AlreadyInstalled };
std::string_view message(Error error);

// Installs the process-wide subscriber; only the first call succeeds.
std::expected<void, Error> install_global(Subscriber subscriber);

// Recomputes the effective filters after a layer's max_level() changed.
void refresh_filters();

namespace detail {
inline std::atomic<LevelFilter> g_max_level{LevelFilter::off};

void dispatch_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                    const std::source_location& location);

template <class... Fields>
void emit(Level level, std::string_view target, std::string_view message, const std::source_location& location,
          Fields&&... fields) {
  const std::array<Field, sizeof...(Fields)> all{Field(std::forward<Fields>(fields))...};
  dispatch_event(level, target, message, all, location);
}

template <class... Fields>
Span make_span(Level level, std::string_view target, std::string_view name, const std::source_location& location,
               Fields&&... fields) {
  std::vector<Field> all;
  all.reserve(sizeof...(Fields));
  (all.push_back(std::forward<Fields>(fields)), ...);
  return Span(std::make_shared<SpanData>(level, target, name, location, std::move(all)));
}
}  // namespace detail

// Whether any layer wants events of `level`: one relaxed atomic load.
inline bool enabled(Level level) { return passes(level, detail::g_max_level.load(std::memory_order_relaxed)); }

}  // namespace vk::tracing

// Raise an event: VK_INFO(target, message, fields...). Arguments are evaluated only when enabled.
#define VK_EVENT(level, target, message, ...)                                                                          \
  do {                                                                                                                 \
    if (::vk::tracing::enabled(level))                                                                                 \
      ::vk::tracing::detail::emit(level, target, message, std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
#define VK_TRACE(target, message, ...) VK_EVENT(::vk::tracing::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_DEBUG(target, message, ...) VK_EVENT(::vk::tracing::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_INFO(target, message, ...) VK_EVENT(::vk::tracing::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_WARN(target, message, ...) VK_EVENT(::vk::tracing::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_ERROR(target, message, ...) VK_EVENT(::vk::tracing::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)

// Create a span: auto span = VK_INFO_SPAN(target, name, fields...); disabled (and its fields not
// evaluated) when no layer wants the level. The choice is made inside a lambda rather than with a
// conditional expression, as spans are often passed straight into awaited calls (native/README.md,
// coroutines).
#define VK_SPAN(level, target, name, ...)                                                                \
  ([&]() -> ::vk::tracing::Span {                                                                        \
    if (!::vk::tracing::enabled(level)) return ::vk::tracing::Span();                                    \
    return ::vk::tracing::detail::make_span(level, target, name,                                         \
                                            std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
  }())
#define VK_TRACE_SPAN(target, name, ...) VK_SPAN(::vk::tracing::Level::trace, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VK_DEBUG_SPAN(target, name, ...) VK_SPAN(::vk::tracing::Level::debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VK_INFO_SPAN(target, name, ...) VK_SPAN(::vk::tracing::Level::info, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VK_WARN_SPAN(target, name, ...) VK_SPAN(::vk::tracing::Level::warn, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VK_ERROR_SPAN(target, name, ...) VK_SPAN(::vk::tracing::Level::error, target, name __VA_OPT__(, ) __VA_ARGS__)
