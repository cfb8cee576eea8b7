#include "lockdown-ipc/report_lines.h"

#include <gtest/gtest.h>

#include "tracing/testing.h"

namespace vk::lockdown_ipc {
namespace {

using namespace std::chrono_literals;

// A local program forges 10,000 failure reports; a real failure follows 30 s later, and then
// nothing: once the minute is over, the real report is in the log whole, with the flood's count.
TEST(ReportLines, ARealFailureAfterAForgedFloodReachesTheLogAtTheEndOfTheInterval) {
  tracing::testing::ScopedCapture capture;
  tracing::testing::ManualFlushClock clock;
  ReportLines lines(clock);
  for (std::int64_t id = 1; id <= 10'000; ++id)
    lines.unsuccessful("test", ExecutionResult{id, ExecutionStatus::Error{"forged"}});
  clock.advance(30s);
  lines.unsuccessful("test", ExecutionResult{1007, ExecutionStatus::Error{"the display was mirrored"}});
  clock.advance(30s - 1ms);
  ASSERT_EQ(capture.events().size(), kPeerLinesInFull) << "the forged reports in full, before the minute is over";
  clock.advance(1ms);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), kPeerLinesInFull + 1);
  EXPECT_EQ(events.back().level, tracing::Level::error);
  EXPECT_EQ(events.back().message, "execution failed");
  EXPECT_EQ(events.back().field("operation_id"), "1007");
  EXPECT_EQ(events.back().field("err"), "the display was mirrored");
  EXPECT_EQ(events.back().field("repeated"), std::to_string(10'000 - kPeerLinesInFull + 1));
}

}  // namespace
}  // namespace vk::lockdown_ipc
