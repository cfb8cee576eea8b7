/*
 * Checks the path of an event or span from the macros through the global subscriber to its layers,
 * and which spans an event carries across scopes, threads and coroutines. Tests of the subscriber
 * itself use a fixture that resets the global state and a journal of callbacks. The others use
 * ScopedCapture, which installs the router when no subscriber is present and records the events
 * with their spans.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "tracing/instrument.h"
#include "tracing/testing.h"
#include "tracing/tracing.h"

namespace vk::tracing {
namespace {

using testing::CapturedField;
using testing::ScopedCapture;

constexpr std::string_view kTarget = "tracing::test";

// Writes "<name>:<event|enter|exit|close>:<message or span name>" for every callback.
class JournalLayer : public Layer {
 public:
  // The journal is held by reference so that several layers write into one list, which makes the
  // order between layers visible.
  JournalLayer(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  void on_event(const Event& e) override { note("event", e.message); }
  void on_enter(const SpanData& s) override { note("enter", s.name()); }
  void on_exit(const SpanData& s) override { note("exit", s.name()); }
  void on_close(const SpanData& s) override { note("close", s.name()); }

 private:
  void note(std::string_view what, std::string_view text) {
    journal_.push_back(fmt::format("{}:{}:{}", name_, what, text));
  }
  std::string name_;
  std::vector<std::string>& journal_;
};

// The subscriber is global and a second install is refused, so it is reset before each test, and
// again afterwards so that later captures can install the router.
class GlobalSubscriber : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_global(); }
  void TearDown() override { testing::reset_global(); }
};

// "one" passes both filters, "two" is a debug event and reaches only b, and "three" reaches
// neither. The debug span is likewise seen by b alone.
TEST_F(GlobalSubscriber, EventsReachLayersInOrderThroughTheirFilters) {
  std::vector<std::string> journal;
  ASSERT_TRUE(install_global(Subscriber()
                                 .with(std::make_shared<JournalLayer>("a", journal), LevelFilter::info)
                                 .with(std::make_shared<JournalLayer>("b", journal), LevelFilter::debug)));
  VK_INFO(kTarget, "one");
  VK_DEBUG(kTarget, "two");
  VK_TRACE(kTarget, "three");
  {
    auto span = VK_DEBUG_SPAN(kTarget, "work");
    // Declared after the span and so destroyed before it, which is why exit comes before close in
    // the journal.
    auto entered = span.enter();
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"a:event:one", "b:event:one", "b:event:two", "b:enter:work",
                                               "b:exit:work", "b:close:work"}));
}

// The first subscriber has no layers at all, yet it still occupies the only place.
TEST_F(GlobalSubscriber, SecondInstallIsRefused) {
  ASSERT_TRUE(install_global(Subscriber()));
  auto second = install_global(Subscriber().with(testing::router_layer()));
  ASSERT_FALSE(second);
  EXPECT_EQ(message(second.error()), "a global subscriber is already installed");
}

TEST_F(GlobalSubscriber, NothingIsEnabledWithoutASubscriber) {
  EXPECT_FALSE(enabled(Level::error));
  EXPECT_FALSE(VK_ERROR_SPAN(kTarget, "s").enabled());
}

TEST(Events, CarryLevelTargetMessageFieldsAndSource) {
  ScopedCapture capture;
  // The expected source line is the one directly below, so nothing may be put between this line
  // and the macro.
  const int line = __LINE__ + 1;
  VK_WARN(kTarget, fmt::format("retry {}", 2), field("attempt", 2), field("host", "h"), debug_field("op", "Ping"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::warn);
  EXPECT_EQ(e.target, kTarget);
  EXPECT_EQ(e.message, "retry 2");
  EXPECT_EQ(e.fields, (std::vector<CapturedField>{{"attempt", FieldKind::signed_integer, "2"},
                                                  {"host", FieldKind::text, "h"},
                                                  {"op", FieldKind::debug, "Ping"}}));
  EXPECT_TRUE(e.file.ends_with("dispatch_test.cpp"));
  EXPECT_EQ(e.line, static_cast<std::uint32_t>(line));
}

// The counter is called inside the message, an event field and a span field. It stays at 0 for the
// two debug macros and reaches 1 with the info event, so a disabled macro costs no formatting and
// has no side effects.
TEST(Events, BelowTheFilterEvaluateNoArgument) {
  ScopedCapture capture(LevelFilter::info);
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  VK_DEBUG(kTarget, fmt::format("{}", count()), field("n", count()));
  auto span = VK_DEBUG_SPAN(kTarget, "s", field("n", count()));
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(span.enabled());
  VK_INFO(kTarget, "kept", field("n", count()));
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.events().size(), 1u);
}

// Spans are listed from the outermost inwards, each with its own target. Recording "return" twice
// leaves one field with the later value, false.
TEST(Spans, NestAndAreRecordedOnEvents) {
  ScopedCapture capture;
  auto outer = VK_INFO_SPAN(kTarget, "outer", field("id", 7));
  {
    auto entered_outer = outer.enter();
    auto inner = VK_DEBUG_SPAN("other::target", "inner");
    auto entered_inner = inner.enter();
    inner.record(field("return", true));
    inner.record(field("return", false));
    VK_INFO(kTarget, "inside");
  }
  // The outer span still exists here but is no longer entered, and only entered spans are attached
  // to events.
  VK_INFO(kTarget, "outside");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].span_names(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(events[0].spans[0].fields, (std::vector<CapturedField>{{"id", FieldKind::signed_integer, "7"}}));
  EXPECT_EQ(events[0].spans[1].target, "other::target");
  EXPECT_EQ(events[0].spans[1].fields, (std::vector<CapturedField>{{"return", FieldKind::boolean, "false"}}));
  EXPECT_TRUE(events[1].spans.empty());
}

// Entered spans belong to the context that is current at the time, not to the thread. The span is
// entered in the task's context, so an event outside that scope carries no span, while another
// thread that takes up the context sees it.
TEST(Spans, FollowATaskContextAcrossThreads) {
  ScopedCapture capture;
  TaskContext task;
  auto span = VK_INFO_SPAN(kTarget, "task");
  std::optional<Span::Entered> entered;
  {
    TaskContextScope scope(&task);
    entered = span.enter();
  }
  VK_INFO(kTarget, "not in the task");
  std::thread([&] {
    TaskContextScope scope(&task);
    VK_INFO(kTarget, "resumed elsewhere");
    // A copy of the context carries the entered spans along, as a child task would need.
    TaskContext copy = current_context();
    TaskContextScope nested(&copy);
    VK_INFO(kTarget, "spawned child");
  }).join();
  // The span is left while the task's context is not the current one, yet the last event shows
  // that it is gone from that context. Leaving therefore acts on the context where the span was
  // entered.
  entered.reset();
  std::thread([&] {
    TaskContextScope scope(&task);
    VK_INFO(kTarget, "after exit");
  }).join();
  auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].spans.empty());
  EXPECT_EQ(events[1].span_names(), std::vector<std::string>{"task"});
  EXPECT_EQ(events[2].span_names(), std::vector<std::string>{"task"});
  EXPECT_TRUE(events[3].spans.empty());
}

asio::awaitable<int> answer() {
  VK_INFO(kTarget, "working");
  // Posting to its own executor suspends the coroutine and resumes it from the event loop, so the
  // second event comes after a real suspension.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  VK_INFO(kTarget, "resumed");
  co_return 42;
}

// Both events, before and after the suspension, must carry the span. "done" is logged on the same
// thread after the loop has run, and must not: the span may not leak out of the coroutine.
TEST(Spans, InstrumentCoversACoroutineAcrossSuspensions) {
  ScopedCapture capture;
  asio::io_context io;
  auto result = asio::co_spawn(io, instrument(VK_INFO_SPAN(kTarget, "answer"), answer()), asio::use_future);
  // Returns once the coroutine has finished, so reading the future below does not block.
  io.run();
  EXPECT_EQ(result.get(), 42);
  VK_INFO(kTarget, "done");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].span_names(), std::vector<std::string>{"answer"});
  EXPECT_EQ(events[1].span_names(), std::vector<std::string>{"answer"});
  EXPECT_TRUE(events[2].spans.empty());
}

// The callback receives the result, 42, while the span is still entered, so its event comes third,
// after the two from the coroutine, and carries the span.
TEST(Spans, InstrumentReportsTheOutcomeInsideTheSpan) {
  ScopedCapture capture;
  asio::io_context io;
  auto report = [](const int& value) { VK_INFO(kTarget, "reported", field("value", value)); };
  auto result = asio::co_spawn(io, instrument(VK_INFO_SPAN(kTarget, "answer"), answer(), report), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].message, "reported");
  EXPECT_EQ(events[2].field("value"), "42");
  EXPECT_EQ(events[2].span_names(), std::vector<std::string>{"answer"});
}

// "before" is recorded nowhere because no capture exists yet. While both live, inner takes only
// the warning and outer takes both events, so one capture's filter does not narrow another's.
// Ending inner leaves outer recording.
TEST(ScopedCaptures, RecordOnlyWhileAlive) {
  VK_ERROR(kTarget, "before");
  ScopedCapture outer;
  {
    ScopedCapture inner(LevelFilter::warn);
    VK_INFO(kTarget, "info");
    VK_WARN(kTarget, "warn");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  VK_INFO(kTarget, "after");
  std::vector<std::string> messages;
  for (const auto& e : outer.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"info", "warn", "after"}));
}

}  // namespace
}  // namespace vk::tracing
