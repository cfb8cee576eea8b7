#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tracing/rate_limit.h"
#include "tracing/testing.h"
#include "tracing/writer.h"

namespace vk::tracing {
namespace {

using namespace std::chrono_literals;
using testing::ManualFlushClock;

// The lines a capture holds, each as "n=<occurrence>" and, for a line of held-back occurrences,
// " repeated=<how many>".
std::vector<std::string> lines(const testing::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) {
    std::string line;
    for (const auto& field : event.fields) line += (line.empty() ? "" : " ") + field.name + "=" + field.value;
    lines.push_back(line);
  }
  return lines;
}

// One occurrence, numbered.
void occur(RateLimit& limit, std::uint64_t n) {
  VK_WARN_LIMITED(limit, "tracing::test", "refused a caller", field("n", n));
}

TEST(RateLimit, AFloodGivesOneEventInFullAndOneLineOfTheHeldBackPerInterval) {
  testing::ScopedCapture capture;
  ManualFlushClock clock;
  {
    RateLimit limit(1min, 1, clock);
    // 1,000 occurrences a second for three and a half minutes.
    std::uint64_t n = 0;
    for (int second = 0; second < 210; ++second, clock.advance(1s))
      for (int i = 0; i < 1000; ++i) occur(limit, ++n);
  }
  EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                "n=1", "n=60000 repeated=59999",        // the first minute
                                "n=60001", "n=120000 repeated=59999",   // the second
                                "n=120001", "n=180000 repeated=59999",  // the third
                                "n=180001", "n=210000 repeated=29999",  // the half, logged as the limit goes
                            }));
}

// Each step moves the clock, which makes the wake-ups that fall due, and then brings one
// occurrence.
TEST(RateLimit, HoldsBackWithinTheIntervalAndLogsTheLastOfThemWhenItEnds) {
  testing::ScopedCapture capture;
  ManualFlushClock clock;
  RateLimit limit(10s, 1, clock);
  struct Step {
    std::chrono::seconds after;  // since the previous occurrence
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {0s, {"n=1"}},                     // the first of a run
      {1s, {}},                          // held back
      {8s, {}},                          // still within the interval
      {1s, {"n=3 repeated=2", "n=4"}},   // the interval has ended: its last, then this one
      {9s, {}},                          // a new interval began with it
      {30s, {"n=5 repeated=1", "n=6"}},  // logged at the interval's end, not with the next occurrence
      {10s, {"n=7"}},                    // nothing was held back: no line for it
      {10s, {"n=8"}},                    // repeats an interval apart are each logged
  };
  std::uint64_t n = 0;
  for (const Step& step : steps) {
    capture.clear();
    clock.advance(step.after);
    occur(limit, ++n);
    EXPECT_EQ(lines(capture), step.lines) << "occurrence " << n;
  }
}

// The application's values: lockdown reports any local program can forge, 64 of a kind in full a
// minute; a launch of another instance, 10 a minute. A real event inside the flood's interval,
// then quiet: once the interval ends, it reaches the log whole, with the flood's count.
TEST(RateLimit, TheEventAfterAFloodReachesTheLogWhenTheIntervalEndsThoughNothingFollows) {
  for (const std::uint64_t burst : {64, 10}) {
    SCOPED_TRACE(burst);
    testing::ScopedCapture capture;
    ManualFlushClock clock;
    RateLimit limit(1min, burst, clock);
    for (std::uint64_t n = 1; n <= 10'000; ++n) occur(limit, n);
    clock.advance(30s);
    VK_ERROR_LIMITED(limit, "tracing::test", "execution failed", field("operation_id", 1007), field("err", "real"));
    clock.advance(30s - 1ms);
    ASSERT_EQ(capture.events().size(), burst) << "the burst alone, before the interval ends";
    clock.advance(1ms);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), burst + 1);
    EXPECT_EQ(events.back().level, Level::error);
    EXPECT_EQ(events.back().target, "tracing::test");
    EXPECT_EQ(events.back().message, "execution failed");
    EXPECT_EQ(events.back().fields, (std::vector<testing::CapturedField>{
                                        {"operation_id", FieldKind::signed_integer, "1007"},
                                        {"err", FieldKind::text, "real"},
                                        {"repeated", FieldKind::unsigned_integer, std::to_string(10'001 - burst)}}));
    clock.advance(10min);
    EXPECT_EQ(capture.events().size(), burst + 1) << "nothing more";
  }
}

// A clock whose wake-ups come only when the test makes them.
struct LateClock final : FlushClock {
  time_point now() const override { return at; }
  void call_at(time_point, std::function<void()> due) override { calls.push_back(std::move(due)); }
  time_point at{};
  std::vector<std::function<void()>> calls;
};

// The clock's wake-up comes late (a busy machine): the next occurrence after the interval brings
// what it held back first, and the late wake-up then finds nothing to log.
TEST(RateLimit, AnOccurrenceBeforeTheWakeUpLogsWhatTheIntervalHeldBackFirst) {
  testing::ScopedCapture capture;
  LateClock clock;
  RateLimit limit(1min, 1, clock);
  for (std::uint64_t n = 1; n <= 5; ++n) occur(limit, n);
  clock.at += 1min;
  occur(limit, 6);
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"n=1", "n=5 repeated=4", "n=6"}));
  ASSERT_EQ(clock.calls.size(), 1u);
  clock.calls[0]();
  EXPECT_EQ(capture.events().size(), 3u);
}

// The late wake-up finds held back what a later interval, not yet ended, held: it asks to be woken
// again at that interval's end, which logs it though nothing follows.
TEST(RateLimit, ALateWakeUpThatFindsALaterIntervalsEventAsksToBeWokenAtItsEnd) {
  testing::ScopedCapture capture;
  LateClock clock;
  RateLimit limit(1min, 1, clock);
  for (std::uint64_t n = 1; n <= 3; ++n) occur(limit, n);
  clock.at += 1min;
  for (std::uint64_t n = 4; n <= 6; ++n) occur(limit, n);  // a new interval: 4 in full, 5 and 6 held back
  ASSERT_EQ(clock.calls.size(), 1u);
  clock.at += 30s;
  clock.calls[0]();
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"n=1", "n=3 repeated=2", "n=4"}));
  ASSERT_EQ(clock.calls.size(), 2u) << "no wake-up asked for at the later interval's end";
  clock.at += 30s;
  clock.calls[1]();
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"n=1", "n=3 repeated=2", "n=4", "n=6 repeated=2"}));
}

// A held-back event is logged within the spans it was raised in (the request that caused it, say),
// whoever logs it: the clock's wake-up, outside any span, or the next occurrence, within its own.
TEST(RateLimit, AHeldBackEventIsLoggedWithinTheSpansItWasRaisedIn) {
  for (const bool woken : {true, false}) {
    SCOPED_TRACE(woken ? "logged at the wake-up" : "logged before the next occurrence");
    testing::ScopedCapture capture;
    LateClock clock;
    RateLimit limit(1min, 1, clock);
    const auto in_request = [&](std::uint64_t n) {
      auto span = VK_INFO_SPAN("tracing::test", "request", field("n", n));
      auto entered = span.enter();
      occur(limit, n);
    };
    in_request(1);
    in_request(2);
    clock.at += 1min;
    if (woken) clock.calls.at(0)();
    in_request(3);
    const auto events = capture.events();
    ASSERT_EQ(lines(capture), (std::vector<std::string>{"n=1", "n=2 repeated=1", "n=3"}));
    for (std::size_t i = 0; i < events.size(); ++i) {
      ASSERT_EQ(events[i].span_names(), std::vector<std::string>{"request"}) << i;
      EXPECT_EQ(events[i].spans[0].fields,
                (std::vector<testing::CapturedField>{{"n", FieldKind::unsigned_integer, std::to_string(i + 1)}}))
          << i;
    }
  }
}

// A kind that legitimately comes several at once (one line per operation of a lockdown) keeps its
// first few in full; a flood of it leaves one event in full and one line of the held back an
// interval; a quiet interval, or one that held nothing back, gives the next its burst in full.
TEST(RateLimit, ABurstIsLoggedInFullOncePerRun) {
  testing::ScopedCapture capture;
  ManualFlushClock clock;
  RateLimit limit(1min, 3, clock);
  std::uint64_t n = 0;
  const auto occurrences = [&](int count) {
    capture.clear();
    for (int i = 0; i < count; ++i) occur(limit, ++n);
    return lines(capture);
  };
  EXPECT_EQ(occurrences(5), (std::vector<std::string>{"n=1", "n=2", "n=3"}));
  for (int i = 0; i < 5; ++i) {
    clock.advance(10s);
    EXPECT_EQ(occurrences(1), std::vector<std::string>{});
  }
  capture.clear();
  clock.advance(10s);
  EXPECT_EQ(lines(capture), std::vector<std::string>{"n=10 repeated=7"});
  EXPECT_EQ(occurrences(3), (std::vector<std::string>{"n=11"})) << "the flood goes on: one event in full, no new burst";
  capture.clear();
  clock.advance(1min);
  EXPECT_EQ(lines(capture), std::vector<std::string>{"n=13 repeated=2"});
  EXPECT_EQ(occurrences(4), (std::vector<std::string>{"n=14", "n=15", "n=16"}))
      << "a minute without any: a new run, with its burst";

  // Two in full within an interval and none held back: the interval after it, though it follows
  // closely, begins with the whole burst.
  clock.advance(2min);
  capture.clear();
  EXPECT_EQ(occurrences(2), (std::vector<std::string>{"n=18", "n=19"}));
  clock.advance(59s);
  EXPECT_EQ(occurrences(1), std::vector<std::string>{"n=20"});
  clock.advance(2s);
  EXPECT_EQ(occurrences(4), (std::vector<std::string>{"n=21", "n=22", "n=23"}));
}

TEST(RateLimit, ThreadsShareOneCount) {
  testing::ScopedCapture capture;
  ManualFlushClock clock;
  RateLimit limit(1min, 1, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) VK_WARN_LIMITED(limit, "tracing::test", "refused a caller");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.events().size(), 1u);
  clock.advance(1min);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[1].field("repeated"), "3999");
}

// The monotonic clock's own thread makes the wake-ups while threads raise occurrences and limits
// go: every occurrence is logged once, in full or in the count of a held-back line, whether the
// wake-up, the next occurrence or the limit's going logged it, by the time the limits have gone
// (run under ThreadSanitizer too).
TEST(RateLimit, TheClocksThreadFlushesWhileThreadsRaiseAndLimitsGo) {
  testing::ScopedCapture capture;
  constexpr std::uint64_t kRounds = 100, kThreads = 4, kEach = 200;
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    RateLimit limit(20us, 2);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (std::uint64_t i = 0; i < kEach; ++i) VK_WARN_LIMITED(limit, "tracing::test", "refused a caller");
      });
    for (auto& thread : threads) thread.join();
  }
  const auto logged = [&] {
    std::uint64_t count = 0;
    for (const auto& event : capture.events()) {
      const auto repeated = event.field("repeated");
      count += repeated ? std::stoull(*repeated) : 1;
    }
    return count;
  };
  // A limit's end waits for a wake-up that took its last line: every one is logged once they have gone.
  EXPECT_EQ(logged(), kRounds * kThreads * kEach);
}

// A limit that goes while it holds occurrences back (its owner ends) logs the last of them as it
// goes; one whose interval held nothing back logs nothing more.
TEST(RateLimit, ALimitThatGoesLogsWhatItHoldsBack) {
  testing::ScopedCapture capture;
  ManualFlushClock clock;
  {
    RateLimit limit(1min, 1, clock);
    for (std::uint64_t n = 1; n <= 3; ++n) occur(limit, n);
  }
  {
    RateLimit limit(1min, 1, clock);
    occur(limit, 4);
  }
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"n=1", "n=3 repeated=2", "n=4"}));
  clock.advance(1min);
  EXPECT_EQ(capture.events().size(), 3u) << "the wake-up of a limit that has gone does nothing";
}

// The log's end as the application has it: the owners of the limits go, then the writers'
// guards are released. A layer writes each event as a line into a real writer of a file, and
// holds the thread that logs a held-back line (one with "repeated") until the test lets it go.
class HeldLineLayer final : public Layer {
 public:
  explicit HeldLineLayer(NonBlockingWriter writer) : writer_(std::move(writer)) {}

  void on_event(const Event& event) override {
    std::string line;
    bool counted = false;
    for (const Field& field : event.fields) {
      line += (line.empty() ? "" : " ") + std::string(field.name.text()) + "=" + render(field.value);
      counted = counted || field.name.text() == "repeated";
    }
    if (counted) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    writer_.write(line + "\n");
  }
  bool wait_until_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  NonBlockingWriter writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class RateLimitEnd : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_global(); }
  void TearDown() override { testing::reset_global(); }
};

// The clock's wake-up has taken what the limit held back and is logging it when the limit's owner
// ends it and releases the log's writer: the limit's end waits for the line, so it is in the file.
TEST_F(RateLimitEnd, ALimitThatGoesWaitsForAWakeUpLoggingWhatItHeldBack) {
  const auto path = std::filesystem::temp_directory_path() / ("vk-rate-limit-end-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto [writer, guard] = NonBlockingWriter::create(fd_destination(fd, FdOwnership::owned), 1000);
  const auto layer = std::make_shared<HeldLineLayer>(writer);
  ASSERT_TRUE(install_global(Subscriber().with(layer)));
  LateClock clock;
  std::optional<RateLimit> limit(std::in_place, 1min, 1, clock);
  for (std::uint64_t n = 1; n <= 3; ++n) occur(*limit, n);
  clock.at += 1min;
  ASSERT_EQ(clock.calls.size(), 1u);
  std::thread waking(clock.calls[0]);
  std::atomic<bool> ended = false;
  std::thread ending;
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join_waking{waking}, join_ending{ending};
  ASSERT_TRUE(layer->wait_until_entered()) << "the wake-up did not log the held-back line";
  ending = std::thread([&, guard = std::move(guard)]() mutable {
    limit.reset();
    guard.release();
    ended = true;
  });
  // An end that does not wait releases the writer meanwhile; give it the time to.
  for (int i = 0; i < 50 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ended) << "the limit went while its wake-up was logging";
  layer->open();
  waking.join();
  ending.join();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "n=1\nn=3 repeated=2\n");
  std::filesystem::remove(path);
}

TEST(Clipped, KeepsShortTextsAndCutsLongOnesAtACharacterWithTheirLength) {
  EXPECT_EQ(clipped("boom"), "boom");
  EXPECT_EQ(clipped(std::string(kClippedTextLimit, 'x')), std::string(kClippedTextLimit, 'x'));
  EXPECT_EQ(clipped(std::string(8'700'000, 'x')), std::string(kClippedTextLimit, 'x') + "… (8700000 bytes)");
  // "é" takes two bytes: a cut that would split it keeps neither.
  EXPECT_EQ(clipped("aé", 2), "a… (3 bytes)");
  EXPECT_EQ(clipped("aéb", 3), "aé… (4 bytes)");
}

}  // namespace
}  // namespace vk::tracing
