/*
 * Exercises a counter that logs an event in full when it differs from the one before it and
 * otherwise only counts it. The tests raise events through the counted macros and read the outcome
 * from a ScopedCapture. A run's count comes out as one line with "repeated", written when a
 * different event arrives, when end() is called or when the counter is destroyed. The capture must
 * therefore still be alive at whichever of these closes the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tracing/repeat_counter.h"
#include "tracing/testing.h"

namespace vk::tracing {
namespace {

using testing::CapturedField;
using testing::ScopedCapture;

// A logged line as the test compares it: the message and the fields' "name=value".
std::vector<std::string> lines(const ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    std::string line = event.message;
    // Fields keep the order they were captured in, so "repeated" is expected after the event's own
    // fields.
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    out.push_back(line);
  }
  return out;
}

TEST(RepeatCounter, LogsAChangeInFullAndARepeatOnlyAsTheCountOfItsRun) {
  struct Step {
    const char* what;  // an error text, or "success" for the end of the failure
    std::vector<std::string> logged;
  };
  const std::vector<Step> steps = {
      {"refused", {"connect failed error=refused"}},
      {"refused", {}},
      {"refused", {}},
      // Another error: the count of the run it ends, then the new one whole.
      {"timed out", {"connect failed error=refused repeated=2", "connect failed error=timed out"}},
      // A success ends a run without repeats silently, and the next failure is whole again.
      {"success", {}},
      {"timed out", {"connect failed error=timed out"}},
      {"timed out", {}},
      {"success", {"connect failed error=timed out repeated=1"}},
      {"success", {}},
      {"refused", {"connect failed error=refused"}},
  };
  RepeatCounter counter;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A new capture for each step holds that step's lines alone, while the one counter lives
    // through all of them and carries the run from step to step.
    ScopedCapture capture;
    const std::string what = steps[i].what;
    if (what == "success") {
      counter.end();
    } else {
      VK_ERROR_COUNTED(counter, "tracing::test", "connect failed", field("error", what));
    }
    EXPECT_EQ(lines(capture), steps[i].logged) << "step " << i << ": " << what;
  }
}

TEST(RepeatCounter, TheCountLineIsTheEventOfItsRunAtItsLevelAndPlace) {
  RepeatCounter counter;
  ScopedCapture capture;
  // Of the three, the first is logged and two are counted. Code 4 then ends the run, which brings
  // out repeated=2 before its own line: three events in all.
  for (int i = 0; i < 3; ++i) VK_WARN_COUNTED(counter, "tracing::test", "ping failed", field("code", 14));
  VK_WARN_COUNTED(counter, "tracing::test", "ping failed", field("code", 4));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, Level::warn);
    EXPECT_EQ(event.target, "tracing::test");
    EXPECT_EQ(event.message, "ping failed");
  }
  EXPECT_EQ(events[1].fields, (std::vector<CapturedField>{{"code", FieldKind::signed_integer, "14"},
                                                          {"repeated", FieldKind::unsigned_integer, "2"}}));
  EXPECT_EQ(events[1].line, events[0].line) << "the count stands where its event was raised";
  EXPECT_EQ(events[2].fields, (std::vector<CapturedField>{{"code", FieldKind::signed_integer, "4"}}));
}

// What tells two events apart: any of level, target, message, a field's name or its value.
TEST(RepeatCounter, AnEventThatDiffersInAnyPartIsAChange) {
  RepeatCounter counter;
  ScopedCapture capture;
  // Each call differs from the one just before it, the last by having no fields, so no run gathers
  // a repeat and no count line appears: eight calls, eight events.
  VK_WARN_COUNTED(counter, "a", "m", field("f", 1));
  VK_ERROR_COUNTED(counter, "a", "m", field("f", 1));
  VK_ERROR_COUNTED(counter, "b", "m", field("f", 1));
  VK_ERROR_COUNTED(counter, "b", "n", field("f", 1));
  VK_ERROR_COUNTED(counter, "b", "n", field("g", 1));
  VK_ERROR_COUNTED(counter, "b", "n", field("g", 2));
  VK_ERROR_COUNTED(counter, "b", "n", field("g", 2), field("h", 2));
  VK_ERROR_COUNTED(counter, "b", "n");
  EXPECT_EQ(capture.events().size(), 8U);
}

TEST(RepeatCounter, ThreadsShareOneCount) {
  RepeatCounter counter;
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) VK_ERROR_COUNTED(counter, "tracing::test", "down");
    });
  // All threads must be done before end(), or later events would start another run. Of 4 x 1000
  // events one is logged in full, leaving 3999 for the count.
  for (auto& thread : threads) thread.join();
  counter.end();
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"down", "down repeated=3999"}));
}

TEST(RepeatCounter, ACounterThatGoesLogsTheCountOfItsRun) {
  ScopedCapture capture;
  {
    // This counter is never ended by hand, so its destructor has to write repeated=2. The second
    // block calls end() first, and its single "up repeated=1" shows that the destructor does not
    // log the count again.
    RepeatCounter counter;
    for (int i = 0; i < 3; ++i) VK_ERROR_COUNTED(counter, "tracing::test", "down");
  }
  {
    RepeatCounter ended;
    VK_ERROR_COUNTED(ended, "tracing::test", "up");
    VK_ERROR_COUNTED(ended, "tracing::test", "up");
    ended.end();
  }
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"down", "down repeated=2", "up", "up repeated=1"}));
}

TEST(RepeatCounter, NothingIsEvaluatedOrCountedBelowTheLevel) {
  RepeatCounter counter;
  ScopedCapture capture(LevelFilter::warn);
  int evaluated = 0;
  // The increment sits in the field's argument, so the variable stays 0 only if the macro checks
  // the level before it evaluates its fields. The end() that follows must then find no run to
  // report.
  for (int i = 0; i < 3; ++i) VK_INFO_COUNTED(counter, "tracing::test", "quiet", field("n", ++evaluated));
  counter.end();
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace vk::tracing
