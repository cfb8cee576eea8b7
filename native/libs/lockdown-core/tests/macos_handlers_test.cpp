// The macOS preference, Finder, installation and sleep measures: their exact command lines against
// the recording stand-in tools, their reports to a real notification endpoint, and the assistant's
// roll-back operation.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-core/operation_builder.h"
#include "lockdown-core/param_extractor.h"
#include "macos-standin/platform.h"
#include "macos-standin/system.h"
#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "test-files/proc_files.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::IpcReply;
using macos_standin::ToolCall;
using testing::started;
using testing::stopped;
using tracing::testing::ScopedCapture;

using Calls = std::vector<ToolCall>;

class MacosHandlersTest : public testing::IpcPeers {
 protected:
  // The student has granted the automation permission that the Finder measure needs.
  MacosHandlersTest() {
    serve_notifications();
    EXPECT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  }
  ~MacosHandlersTest() override { macos_standin::reset(); }

  // The built-in handler of that definition, made as the factory makes it.
  std::unique_ptr<OperationHandler> handler(const std::string& name) const {
    return builtin_handlers().at(name)(definition(name));
  }
  OperationDefinition definition(const std::string& name) const {
    for (const auto& [id, definition] : definitions_) {
      if (definition.name() == name) return definition;
    }
    ADD_FAILURE() << "no definition " << name;
    return {};
  }
  // The built-in default operation of that definition.
  ApplicableOperation operation(const std::string& name, std::optional<std::int64_t> id = {}) const {
    auto operation = operations_.at(definition(name).id());
    if (id) operation.set_id(*id);
    return operation;
  }

  // A call of the handler, within the wait limit.
  Outcome run(OperationHandler& handler, const ApplicableOperation& operation) {
    return await(handler.run(operation), "the run").value_or(std::unexpected(CoreError::internal_error("no outcome")));
  }
  Outcome stop(OperationHandler& handler, const ApplicableOperation& operation) {
    return await(handler.stop(operation), "the stop")
        .value_or(std::unexpected(CoreError::internal_error("no outcome")));
  }

  OperationDefinitions definitions_ = get_hardcoded_operation_definitions();
  ApplicableOperations operations_ = hardcoded_default_operations().value();
  macos_standin::ToolDriver tools_{dir_ / "tools"};
};

struct CommandLineCase {
  std::string definition;
  Calls run;
  Calls stop;
};

TEST_F(MacosHandlersTest, CommandLinesAndReportsOfRunAndStop) {
  const std::vector<CommandLineCase> cases = {
      {"AssistantBlocker",
       {{"defaults", {"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "false"}}},
       {}},
      {"PowerButtonBlocker",
       {{"defaults", {"write", "com.apple.loginwindow", "DisableScreenLockImmediate", "1"}}},
       {{"defaults", {"delete", "com.apple.loginwindow", "DisableScreenLockImmediate"}}}},
      {"TextReplacementBlocker",
       {{"defaults", {"write", "-g", "WebAutomaticTextReplacementEnabled", "0"}}},
       {{"defaults", {"delete", "-g", "WebAutomaticTextReplacementEnabled"}}}},
      {"FinderKiller", {{"osascript", {"-e", "tell application \"Finder\" to close every window"}}}, {}},
      {"InstalledChecker", {}, {}},
      {"SleepBlocker", {{"caffeinate", {"-d", "-i", "-m", "-s"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    tools_.forget_calls();
    auto measure = handler(c.definition);
    const auto op = operation(c.definition);
    ASSERT_TRUE(run(*measure, op));
    EXPECT_EQ(next_notification(), started(op.id()));
    ASSERT_TRUE(tools_.wait_for_calls(c.run.size()));
    EXPECT_EQ(tools_.calls(), c.run);
    tools_.forget_calls();
    ASSERT_TRUE(stop(*measure, op));
    EXPECT_EQ(next_notification(), stopped(op.id()));
    EXPECT_EQ(tools_.calls(), c.stop);
  }
}

TEST_F(MacosHandlersTest, TheAssistantFollowsBlock) {
  auto measure = handler("AssistantBlocker");
  auto op =
      OperationBuilder(definition("AssistantBlocker")).id(1010).with_boolean_param(0, false).value().build().value();
  ASSERT_TRUE(run(*measure, op));
  EXPECT_EQ(next_notification(), started(1010));
  EXPECT_EQ(tools_.calls(),
            (Calls{{"defaults", {"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "true"}}}));

  op.clear_parameters();
  const auto missing = run(*measure, op);
  ASSERT_FALSE(missing) << "no value for block";
  EXPECT_EQ(tools_.calls().size(), 1u) << "no command ran";
  EXPECT_TRUE(notify_->take().empty()) << "nothing reported";
}

TEST_F(MacosHandlersTest, AFailedCommandFailsTheOperationAndReportsNothing) {
  tools_.answer("defaults", {1, "", "denied\n"});
  tools_.answer("osascript", {1, "", "execution error: Finder got an error\n"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"AssistantBlocker", true},       {"PowerButtonBlocker", true},      {"PowerButtonBlocker", false},
      {"TextReplacementBlocker", true}, {"TextReplacementBlocker", false}, {"FinderKiller", true},
  };
  for (const auto& [name, running] : cases) {
    SCOPED_TRACE(name + (running ? " run" : " stop"));
    auto measure = handler(name);
    const auto outcome = running ? run(*measure, operation(name)) : stop(*measure, operation(name));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::OperationFailed);
    EXPECT_TRUE(outcome.error().message().starts_with("Operation failed: Command failed with status exit status: 1:\n"))
        << outcome.error().message();
  }
  EXPECT_TRUE(notify_->take().empty());
}

TEST_F(MacosHandlersTest, ARefusedReportFailsTheRunAfterTheSettingIsWritten) {
  notify_->answer_with(IpcReply::error("refused"));
  ScopedCapture capture;
  auto measure = handler("PowerButtonBlocker");
  const auto outcome = run(*measure, operation("PowerButtonBlocker"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Internal error: refused");
  const auto events = testing::engine_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "notifier failed");
  EXPECT_EQ(events[0].target, "lockdown_core::handlers::macos::power_button_blocker");
  EXPECT_EQ(events[0].field("err"), R"(Some("refused"))");
  EXPECT_EQ(tools_.calls().size(), 1u);
}

struct RollbackCase {
  const char* name;
  std::optional<macos_standin::ToolAnswer> read;  // nothing: the key was never written
  bool block;
};

TEST_F(MacosHandlersTest, TheAssistantRollbackPutsBackWhatWasRead) {
  const std::vector<RollbackCase> cases = {
      {"enabled", macos_standin::ToolAnswer{0, "1\n", ""}, false},
      {"disabled", macos_standin::ToolAnswer{0, "0\n", ""}, true},
      {"never set", std::nullopt, true},
      {"no digits", macos_standin::ToolAnswer{0, "yes\n", ""}, true},
      {"above 255", macos_standin::ToolAnswer{0, "256\n", ""}, true},
  };
  auto measure = handler("AssistantBlocker");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      tools_.answer("defaults", *c.read, "read");
    } else {
      tools_.forget_answer("defaults", "read");
    }
    tools_.forget_calls();
    const auto rollback = runtime_.block_on(measure->create_rollback_operation(operation("AssistantBlocker", 42), {}));
    ASSERT_TRUE(rollback);
    ASSERT_TRUE(rollback->has_value());
    const auto& op = **rollback;
    EXPECT_EQ(op.id(), -42);
    EXPECT_EQ(op.definition_name(), "AssistantBlocker");
    EXPECT_EQ(op.definition_id(), 1010);
    EXPECT_EQ(get_boolean_param(op, definition("AssistantBlocker"), 0), c.block);
    EXPECT_EQ(tools_.calls(), (Calls{{"defaults", {"read", "com.apple.assistant.support", "Assistant Enabled"}}}));
    EXPECT_TRUE(notify_->take().empty());
  }
  // Running the roll-back writes the earlier state under its own identifier.
  tools_.answer("defaults", {0, "1\n", ""}, "read");
  const auto rollback = runtime_.block_on(measure->create_rollback_operation(operation("AssistantBlocker", 42), {}));
  tools_.forget_calls();
  ASSERT_TRUE(run(*measure, rollback->value()));
  EXPECT_EQ(next_notification(), started(-42));
  EXPECT_EQ(tools_.calls(),
            (Calls{{"defaults", {"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "true"}}}));
}

TEST_F(MacosHandlersTest, AnApplicationOnAMountedVolumeReportsItsRefusal) {
  macos_standin::set_executable_path("/Volumes/Vornekal/Vornekal.app/Contents/MacOS/Vornekal");
  auto measure = handler("InstalledChecker");
  ASSERT_TRUE(run(*measure, operation("InstalledChecker")));
  EXPECT_EQ(next_notification(),
            "Notify(ExecutionResult { operation_id: 1005, status: Error(\"Application is not running from a standard "
            "installation location (`/Applications`)\") })");
  macos_standin::set_executable_path("/volumes/Vornekal/Vornekal");
  ASSERT_TRUE(run(*measure, operation("InstalledChecker")));
  EXPECT_EQ(next_notification(), started(1005));
}

bool alive(pid_t pid) {
  const auto process = macos_standin::read_process(pid);
  return process && process->status != macos_standin::ProcessStatus::Zombie;
}

// The caffeinate children of this test process, by pid.
std::vector<pid_t> caffeinates() {
  macos_standin::ProcessTable table;
  table.refresh();
  std::vector<pid_t> found;
  for (const auto& [pid, process] : table.processes()) {
    if (process.name != "caffeinate") continue;
    // One that has ended since the table was read is left out.
    const auto stat = test_files::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(pid);
  }
  return found;
}

TEST_F(MacosHandlersTest, TheSleepBlockerEndsEveryChildItStarted) {
  auto measure = handler("SleepBlocker");
  const auto op = operation("SleepBlocker");
  ASSERT_TRUE(stop(*measure, op)) << "a stop without a run only reports";
  EXPECT_EQ(next_notification(), stopped(1007));

  ASSERT_TRUE(run(*measure, op));
  EXPECT_EQ(next_notification(), started(1007));
  const auto first = caffeinates();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(run(*measure, op));
  EXPECT_EQ(next_notification(), started(1007));
  EXPECT_FALSE(alive(first[0])) << "the second run ended the first child";
  const auto second = caffeinates();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(stop(*measure, op));
  EXPECT_EQ(next_notification(), stopped(1007));
  EXPECT_FALSE(alive(second[0]));
  EXPECT_TRUE(caffeinates().empty());
}

TEST_F(MacosHandlersTest, FactoryHoldsTheBuiltMeasures) {
  const HandlerFactory factory(definitions_, builtin_handlers());
  for (const auto& [id, definition] : definitions_) {
    EXPECT_NE(factory.get_handler_by_name(definition.name()), nullptr) << definition.name();
  }
  EXPECT_EQ(definitions_.size(), 11u);
}

}  // namespace
}  // namespace vk::lockdown_core
