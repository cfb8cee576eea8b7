// The stand-in tools as the measures meet them: recorded argument vectors, configured answers, and
// defaults values that round-trip through real files.
#include "macos-standin/tools.h"

#include <gtest/gtest.h>

#include "runtime/process.h"
#include "test_dir.h"

namespace vk::macos_standin {
namespace {

runtime::Output run_tool(const std::string& tool, std::vector<std::string> arguments) {
  std::vector<std::string> argv{(tool_directory() / tool).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = runtime::run({argv});
  EXPECT_TRUE(output) << output.error().to_string();
  return output.value_or(runtime::Output{});
}

class ToolsTest : public ::testing::Test {
protected:
  testing::TempDir dir_;
  ToolDriver tools_{dir_ / "state"};
};

TEST(CallCodec, RoundTripsAwkwardArguments) {
  const ToolCall call{"osascript", {"-e", "tell application \"Finder\"\tto\nclose", "a\\b", ""}};
  EXPECT_EQ(decode_call(encode_call(call)), call);
  EXPECT_EQ(encode_call({"defaults", {"read", "-g"}}), "defaults\tread\t-g");
}

TEST_F(ToolsTest, EveryToolRecordsItsArgumentsInOrder) {
  for (const char* tool : {"osascript", "launchctl", "open", "scutil", "systemextensionsctl", "profiles"}) {
    const auto output = run_tool(tool, {"one arg", "two"});
    EXPECT_EQ(output.status.code, 0) << tool;
  }
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (ToolCall{"osascript", {"one arg", "two"}}));
  EXPECT_EQ(calls[5], (ToolCall{"profiles", {"one arg", "two"}}));
}

TEST_F(ToolsTest, AnswersByToolAndByVerb) {
  tools_.answer("launchctl", {3, "out\n", "err\n"});
  tools_.answer("defaults", {5, "", "refused\n"}, "write");
  const auto launchctl = run_tool("launchctl", {"remove", "com.example"});
  EXPECT_EQ(launchctl.status.code, 3);
  EXPECT_EQ(launchctl.out, "out\n");
  EXPECT_EQ(launchctl.err, "err\n");
  EXPECT_EQ(run_tool("defaults", {"write", "d", "k", "1"}).status.code, 5);
  EXPECT_EQ(run_tool("defaults", {"read", "d", "k"}).status.code, 1) << "reads keep their own behaviour";
  tools_.forget_answer("launchctl");
  EXPECT_EQ(run_tool("launchctl", {"remove", "com.example"}).status.code, 0);
}

struct DefaultsStep {
  std::vector<std::string> arguments;
  int status;
  std::string out;
  std::string err;
};

TEST_F(ToolsTest, DefaultsValuesRoundTrip) {
  const std::vector<DefaultsStep> steps = {
      {{"read", "com.apple.assistant.support", "Assistant Enabled"},
       1, "", "\nDomain com.apple.assistant.support does not exist\n"},
      {{"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "false"}, 0, "", ""},
      {{"read", "com.apple.assistant.support", "Assistant Enabled"}, 0, "0\n", ""},
      {{"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "true"}, 0, "", ""},
      {{"read", "com.apple.assistant.support", "Assistant Enabled"}, 0, "1\n", ""},
      {{"write", "-g", "WebAutomaticTextReplacementEnabled", "0"}, 0, "", ""},
      {{"read", "NSGlobalDomain", "WebAutomaticTextReplacementEnabled"}, 0, "0\n", ""},
      {{"delete", "-g", "WebAutomaticTextReplacementEnabled"}, 0, "", ""},
      {{"read", "-g", "WebAutomaticTextReplacementEnabled"},
       1, "", "\nThe domain/default pair of (NSGlobalDomain, WebAutomaticTextReplacementEnabled) does not exist\n"},
      {{"delete", "-g", "WebAutomaticTextReplacementEnabled"},
       1, "", "\nThe domain/default pair of (NSGlobalDomain, WebAutomaticTextReplacementEnabled) does not exist\n"},
      {{"write", "com.apple.CoreGraphics", "key", "-int", "7"}, 0, "", ""},
      {{"read", "com.apple.CoreGraphics"}, 0, "{\n    \"key\" = 7;\n}\n", ""},
      {{"delete", "com.apple.CoreGraphics"}, 0, "", ""},
      {{"delete", "com.apple.CoreGraphics"}, 1, "", "Domain (com.apple.CoreGraphics) not found.\nDefaults have not been changed.\n"},
      {{"read", "../escape", "k"}, 1, "", "Invalid domain name: ../escape\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(encode_call({"defaults", step.arguments}));
    const auto output = run_tool("defaults", step.arguments);
    EXPECT_EQ(output.status.code, step.status);
    EXPECT_EQ(output.out, step.out);
    EXPECT_EQ(output.err, step.err);
  }
  EXPECT_FALSE(std::filesystem::exists(defaults_directory(tools_.state()) / "com.apple.CoreGraphics"))
      << "a whole-domain delete deletes the domain file";
}

}  // namespace
}  // namespace vk::macos_standin
