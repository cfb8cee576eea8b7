/*
 * Checks how filter text is read into a LevelFilter, which levels a filter lets through, and the
 * names given to levels and filters.
 */
#include <gtest/gtest.h>

#include "tracing/tracing.h"

namespace vk::tracing {
namespace {

// Words match in any letter case and digits count by value, so "05" reads as 5 and gives trace.
// Empty text gives error, whereas text that matches nothing as a whole, such as " info", "4.0" or
// "6", gives info.
TEST(ParseLevelFilter, ReadsWordsDigitsAndDefaults) {
  const struct {
    std::string_view text;
    LevelFilter expected;
  } cases[] = {
      {"trace", LevelFilter::trace},  {"DEBUG", LevelFilter::debug},
      {"Info", LevelFilter::info},    {"wArN", LevelFilter::warn},
      {"error", LevelFilter::error},  {"OFF", LevelFilter::off},
      {"0", LevelFilter::off},        {"1", LevelFilter::error},
      {"2", LevelFilter::warn},       {"3", LevelFilter::info},
      {"4", LevelFilter::debug},      {"5", LevelFilter::trace},
      {"05", LevelFilter::trace},     {"", LevelFilter::error},
      {"verbose", LevelFilter::info}, {" info", LevelFilter::info},
      {"debug ", LevelFilter::info},  {"6", LevelFilter::info},
      {"-1", LevelFilter::info},      {"4.0", LevelFilter::info},
      {"warning", LevelFilter::info}, {"99999999999999999999", LevelFilter::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_level_filter(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The filter's own level is included: error passes under error, while off stops even error.
TEST(Levels, PassOnlyUpToTheFilter) {
  EXPECT_TRUE(passes(Level::error, LevelFilter::error));
  EXPECT_FALSE(passes(Level::warn, LevelFilter::error));
  EXPECT_TRUE(passes(Level::info, LevelFilter::debug));
  EXPECT_FALSE(passes(Level::trace, LevelFilter::debug));
  EXPECT_FALSE(passes(Level::error, LevelFilter::off));
  EXPECT_EQ(level_name(Level::warn), "WARN");
  EXPECT_EQ(level_filter_name(LevelFilter::off), "off");
}

}  // namespace
}  // namespace vk::tracing
