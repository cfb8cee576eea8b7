// The stand-in tools as the measures meet them: recorded argument vectors, configured answers, and
// defaults values that round-trip through real files.
#include "macos-standin/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "macos-standin/assessment.h"
#include "macos-standin/privacy.h"

#include "runtime/process.h"
#include "test-files/test_files.h"

namespace vk::macos_standin {
namespace {

runtime::Output run_tool(const std::string& tool, std::vector<std::string> arguments) {
  std::vector<std::string> argv{(tool_directory() / tool).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = runtime::run({argv});
  // The message is built only when the check fails, so error() is not touched on a result that
  // holds a value.
  EXPECT_TRUE(output) << output.error().to_string();
  return output.value_or(runtime::Output{});
}

// The folder is declared before the driver because members are built in order and destroyed in
// reverse: the driver needs the path first and must be gone before the folder is.
class ToolsTest : public ::testing::Test {
 protected:
  test_files::TempDir dir_;
  ToolDriver tools_{dir_ / "state"};
};

// A tab separates the fields of an encoded call, so tabs, newlines and backslashes inside an
// argument have to survive the trip, and so does an empty last argument. Plain arguments are
// written as they are.
TEST(CallCodec, RoundTripsAwkwardArguments) {
  const ToolCall call{"osascript", {"-e", "tell application \"Finder\"\tto\nclose", "a\\b", ""}};
  EXPECT_EQ(decode_call(encode_call(call)), call);
  EXPECT_EQ(encode_call({"defaults", {"read", "-g"}}), "defaults\tread\t-g");
}

// Each call runs in a process of its own, yet calls() has to give them in the order they were run:
// osascript at index 0 and profiles at index 5.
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

// An answer set without a verb applies to the tool as a whole, while one set with a verb applies
// only when that is the first argument. So "defaults write" returns 5, but "defaults read" still
// returns its own 1 for a value that does not exist. Forgetting the launchctl answer brings back
// status 0.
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

// One defaults command with the exact status, output and error text it must give.
struct DefaultsStep {
  std::vector<std::string> arguments;
  int status;
  std::string out;
  std::string err;
};

// The steps share one state folder and depend on their order, as each read or delete sees what
// earlier steps left. Booleans read back as 0 and 1, and -g names the same domain as
// NSGlobalDomain. Deleting something twice succeeds once and then fails. The domain name is used
// as a file name, so "../escape" has to be refused.
TEST_F(ToolsTest, DefaultsValuesRoundTrip) {
  const std::vector<DefaultsStep> steps = {
      {{"read", "com.apple.assistant.support", "Assistant Enabled"},
       1,
       "",
       "\nDomain com.apple.assistant.support does not exist\n"},
      {{"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "false"}, 0, "", ""},
      {{"read", "com.apple.assistant.support", "Assistant Enabled"}, 0, "0\n", ""},
      {{"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "true"}, 0, "", ""},
      {{"read", "com.apple.assistant.support", "Assistant Enabled"}, 0, "1\n", ""},
      {{"write", "-g", "WebAutomaticTextReplacementEnabled", "0"}, 0, "", ""},
      {{"read", "NSGlobalDomain", "WebAutomaticTextReplacementEnabled"}, 0, "0\n", ""},
      {{"delete", "-g", "WebAutomaticTextReplacementEnabled"}, 0, "", ""},
      {{"read", "-g", "WebAutomaticTextReplacementEnabled"},
       1,
       "",
       "\nThe domain/default pair of (NSGlobalDomain, WebAutomaticTextReplacementEnabled) does not exist\n"},
      {{"delete", "-g", "WebAutomaticTextReplacementEnabled"},
       1,
       "",
       "\nThe domain/default pair of (NSGlobalDomain, WebAutomaticTextReplacementEnabled) does not exist\n"},
      {{"write", "com.apple.CoreGraphics", "key", "-int", "7"}, 0, "", ""},
      {{"read", "com.apple.CoreGraphics"}, 0, "{\n    \"key\" = 7;\n}\n", ""},
      {{"delete", "com.apple.CoreGraphics"}, 0, "", ""},
      {{"delete", "com.apple.CoreGraphics"},
       1,
       "",
       "Domain (com.apple.CoreGraphics) not found.\nDefaults have not been changed.\n"},
      {{"read", "../escape", "k"}, 1, "", "Invalid domain name: ../escape\n"},
  };
  for (const auto& step : steps) {
    // Labels a failure with the command of its step, since all the steps run through the same
    // three checks.
    SCOPED_TRACE(encode_call({"defaults", step.arguments}));
    const auto output = run_tool("defaults", step.arguments);
    EXPECT_EQ(output.status.code, step.status);
    EXPECT_EQ(output.out, step.out);
    EXPECT_EQ(output.err, step.err);
  }
  EXPECT_FALSE(std::filesystem::exists(defaults_directory(tools_.state()) / "com.apple.CoreGraphics"))
      << "a whole-domain delete deletes the domain file";
}

// lstat reports on a link itself and not on its target, and the mask removes the file type bits. A
// path that cannot be read gives 0, which matches neither of the modes expected below, so a
// missing file fails the check.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The whole address has to match. An unsupported pane, the settings address without a pane, and
// another scheme that ends in Privacy_Accessibility all give no pane.
TEST(PrivacyPanes, AreNamedByTheSettingsAddress) {
  const struct {
    std::string_view address;
    std::optional<Privacy> pane;
  } cases[] = {
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", Privacy::accessibility},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation", Privacy::automation},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", std::nullopt},
      {"x-apple.systempreferences:com.apple.preference.security", std::nullopt},
      {"https://example.com/?Privacy_Accessibility", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, pane] : cases) EXPECT_EQ(privacy_pane(address), pane) << address;
}

// The switch's grant: a private file in a private folder, gone when withdrawn; a link grants nothing.
TEST_F(ToolsTest, PrivacyGrantsAreKeptInPrivateFiles) {
  const auto folder = privacy_directory(tools_.state());
  const auto file = folder / "Accessibility";
  EXPECT_FALSE(is_granted(Privacy::accessibility));
  ASSERT_TRUE(set_granted(Privacy::accessibility, true));
  EXPECT_TRUE(is_granted(Privacy::accessibility));
  // The accessibility check reads the same grant, so both must change together here and after the
  // withdrawal.
  EXPECT_TRUE(is_process_trusted());
  EXPECT_FALSE(is_granted(Privacy::automation)) << "each permission is granted on its own";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(set_granted(Privacy::accessibility, false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(is_process_trusted());
  ASSERT_TRUE(set_granted(Privacy::accessibility, false)) << "withdrawing twice is no error";

  std::ofstream(dir_ / "elsewhere") << "granted\n";
  // The link can take this name only because the withdrawal deleted the file, as create_symlink
  // throws if the path exists. Its target holds text, so a check that followed the link would find
  // a readable file.
  std::filesystem::create_symlink(dir_ / "elsewhere", file);
  EXPECT_FALSE(is_granted(Privacy::accessibility));
}

// Apple events to another application need the automation permission; other scripts do not.
TEST_F(ToolsTest, OsascriptSendsAppleEventsOnlyWithAutomation) {
  // The same script runs before and after the grant, so the permission is the only difference
  // between the two results. The error text names Finder, the application the script addresses.
  const std::vector<std::string> probe{"-e", "tell application \"Finder\" to get properties of the desktop"};
  auto refused = run_tool("osascript", probe);
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "execution error: Not authorized to send Apple events to Finder. (-1743)\n");
  EXPECT_EQ(run_tool("osascript", {"-e", "return 1"}).status.code, 0);
  // Set in the test's own process and seen by osascript in another, so the grant has to travel
  // through the state folder.
  ASSERT_TRUE(set_granted(Privacy::automation, true));
  const auto sent = run_tool("osascript", probe);
  EXPECT_EQ(sent.status.code, 0);
  EXPECT_EQ(sent.err, "");
}

}  // namespace
}  // namespace vk::macos_standin
