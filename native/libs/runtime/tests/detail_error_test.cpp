/*
 * Checks an error type built from a table of variants: its message, its debug form and its
 * equality, with one variant that uses its detail text and one that ignores it.
 */
#include "runtime/detail_error.h"

#include <gtest/gtest.h>

#include <array>

namespace vk::runtime {
namespace {

struct Sample {
  enum class Kind { Bare, Named };
  static const std::array<DetailVariant, 2> variants;
};
// Entries stand in the order of Kind. Bare's false goes with a detail that shows up neither in the
// message nor in the debug form.
const std::array<DetailVariant, 2> Sample::variants{{
    {"Bare", "nothing to say", false},
    {"Named", "failed to open {}"},
}};
using SampleError = DetailError<Sample>;

TEST(DetailError, MessagesDebugFormsAndEquality) {
  struct Case {
    SampleError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {{Sample::Kind::Bare, "dropped"}, "nothing to say", "Bare"},
      {{Sample::Kind::Named, "f \"1\""}, "failed to open f \"1\"", R"(Named("f \"1\""))"},
      // A brace in the detail is text, not a place holder.
      {{Sample::Kind::Named, "{}"}, "failed to open {}", R"(Named("{}"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(c.error), c.debug);
  }
  // Bare ignores its detail, so "a" and no detail compare equal.
  EXPECT_EQ(SampleError(Sample::Kind::Bare, "a"), SampleError(Sample::Kind::Bare));
  EXPECT_NE(SampleError(Sample::Kind::Named, "a"), SampleError(Sample::Kind::Named, "b"));
}

}  // namespace
}  // namespace vk::runtime
