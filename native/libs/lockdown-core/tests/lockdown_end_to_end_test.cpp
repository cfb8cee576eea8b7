// The whole lockdown in one process, as the bridge plugin drives it: the eleven built-in default
// operations sent as RunOperation over the real socket to an executor with the built-in measures
// on the stand-in, their reports at a real notification endpoint, LockdownStarting stopping them
// all and rolling the assistant back, and the recovery log read by Debian's age.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "age_tool.h"
#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-core/executor_config.h"
#include "lockdown-macos/display_configuration.h"
#include "lockdown-shared/display_configuration_channel.h"
#include "macos-standin/platform.h"
#include "macos-standin/privacy.h"
#include "macos-standin/system.h"
#include "macos-standin/tools.h"
#include "protocol-client/json_codec.h"
#include "runtime/process.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using testing::read_file;
using testing::started;
using testing::stopped;

namespace display_channel = lockdown_shared::display_configuration_channel;

constexpr std::string_view kAssistantDomain = "com.apple.assistant.support";
constexpr std::string_view kAssistantKey = "Assistant Enabled";

// The text with the times the operation builder stamps on records left out.
std::string without_times(const std::string& json) {
  static const std::regex stamp(R"re("(createdAt|updatedAt)":"[^"]*")re");
  return std::regex_replace(json, stamp, R"("$1":"")");
}

class LockdownEndToEndTest : public testing::IpcPeers {
 protected:
  LockdownEndToEndTest() {
    serve_notifications();
    // Where an installed application runs from.
    macos_standin::set_executable_path("/Applications/Vornekal.app/Contents/MacOS/vornekal");
    // The student has granted the automation permission that the Finder measure needs.
    EXPECT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  }
  ~LockdownEndToEndTest() override {
    for (auto& task : watcher_) task.abort();
    macos_standin::reset();
  }

  // The bridge's display watcher: captures the displays when asked and answers.
  void watch_displays() {
    using Receiver = runtime::BroadcastReceiver<display_channel::Message>;
    watcher_.push_back(runtime_.spawn([](Receiver receiver) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await receiver.recv();
        if (!message && message.error() != runtime::Error::Kind::Lagged) co_return;
        if (message && message->kind == display_channel::Message::Kind::Capture) {
          message->reply->answer(lockdown_macos::Display::capture());
        }
      }
    }(display_channel::get_receiver())));
  }

  // The next `count` notifications, sorted: the operations report from tasks of their own.
  std::vector<std::string> notifications(std::size_t count) {
    std::vector<std::string> received;
    while (received.size() < count) {
      received.push_back(next_notification());
      if (received.back() == "nothing within the wait limit") break;
    }
    std::ranges::sort(received);
    return received;
  }

  std::string assistant_enabled() {
    auto command = runtime::Command{{(macos_standin::tool_directory() / "defaults").string(), "read",
                                     std::string(kAssistantDomain), std::string(kAssistantKey)}};
    const auto output = runtime::run(command);
    return output ? output->out : "defaults did not run";
  }

  // The recovery log as age decrypts it with the installation's passphrase.
  std::string recovery_log() {
    const auto passphrase = read_file(dir_ / "data/qz_recovery_log.passphrase");
    if (age::testing::run_age_decrypt(dir_ / "data/qz_recovery_log", dir_ / "plain", passphrase) != 0) {
      return "age could not decrypt the recovery log";
    }
    return read_file(dir_ / "plain");
  }

  macos_standin::ToolDriver tools_{dir_ / "tools"};
  std::vector<runtime::JoinHandle<void>> watcher_;
};

TEST_F(LockdownEndToEndTest, TheElevenDefaultOperationsRunStopAndRollBack) {
  const auto written = runtime::run(
      runtime::Command{{(macos_standin::tool_directory() / "defaults").string(), "write", std::string(kAssistantDomain),
                        std::string(kAssistantKey), "-bool", "true"}});
  ASSERT_TRUE(written && written->status.success());
  ASSERT_EQ(assistant_enabled(), "1\n");
  watch_displays();

  auto server = runtime_.block_on(OperationExecutorConfig::create({.folder = dir_ / "data",
                                                                   .endpoint_name = "lockdown_lite_ipc",
                                                                   .recovery_log_file = "qz_recovery_log",
                                                                   .recovery_log_work_factor = 6}));
  ASSERT_TRUE(server) << server.error().message();
  serving_.push_back(runtime_.spawn([](OperationExecutorServer server) -> asio::awaitable<void> {
    (void)co_await server.start();
  }(std::move(*server))));
  ASSERT_TRUE(wait_for_socket("lockdown_lite_ipc"));

  const auto operations = hardcoded_default_operations().value();
  ASSERT_EQ(operations.size(), 11u);
  ASSERT_EQ(send(IpcRequest::LockdownStarting{}), IpcReply::success()) << "nothing in force yet";
  std::vector<std::string> all_started, all_stopped;
  std::optional<ApplicableOperation> assistant, rollback;
  for (const auto& [id, operation] : operations) {
    if (operation.definition_name() != "AssistantBlocker") continue;
    // The roll-back operation the executor will record, made as it makes it, from the same value.
    const auto definitions = get_hardcoded_operation_definitions();
    auto handler = builtin_handlers().at("AssistantBlocker")(definitions.at(operation.definition_id()));
    auto made = runtime_.block_on(handler->create_rollback_operation(operation, {}));
    ASSERT_TRUE(made && *made);
    rollback = **made;
  }
  for (const auto& [id, operation] : operations) {
    ASSERT_EQ(send(IpcRequest::RunOperation{operation}), IpcReply::success()) << operation.definition_name();
    all_started.push_back(started(id));
    all_stopped.push_back(stopped(id));
    if (operation.definition_name() == "AssistantBlocker") assistant = operation;
  }
  std::ranges::sort(all_started);
  EXPECT_EQ(notifications(11), all_started);
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant_enabled(), "0\n");

  // The log lists what puts the assistant back: its roll-back operation, written by the log's own
  // writer once the operation has been answered.
  const auto rollback_json = protocol::to_json(*rollback);
  ASSERT_TRUE(rollback_json);
  const auto listed = without_times("[" + *rollback_json + "]");
  EXPECT_TRUE(testing::wait_until([&] { return without_times(recovery_log()) == listed; },
                                  "the roll-back operation in the recovery log"))
      << recovery_log();

  ASSERT_EQ(send(IpcRequest::LockdownStarting{}), IpcReply::success());
  all_stopped.push_back(started(-assistant->id()));
  std::ranges::sort(all_stopped);
  EXPECT_EQ(notifications(12), all_stopped);
  EXPECT_TRUE(testing::wait_until([&] { return assistant_enabled() == "1\n"; }, "the assistant to be enabled again"));
  // The log is rewritten after the roll-back has run, by the log's own writer.
  EXPECT_TRUE(testing::wait_until([&] { return recovery_log() == "[]"; }, "the recovery log to be emptied"))
      << recovery_log();
  EXPECT_TRUE(notify_->take().empty()) << "nothing more";
}

}  // namespace
}  // namespace vk::lockdown_core
