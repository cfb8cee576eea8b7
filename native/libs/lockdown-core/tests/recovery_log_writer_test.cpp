/*
 * Drives the recovery log through its message channel: a test sends started, rolled back and clear
 * messages, a separate thread applies them to the file, and the test then compares the decrypted
 * result or the trace events. Sending does not wait for the file to be written, so results are
 * read only after finish() has dropped the sender and the thread has ended. The tests cover order,
 * a burst larger than the channel, the logging of actions and failures, and a log that cannot be
 * opened.
 */
#include "lockdown-core/recovery_log_writer.h"

#include <gtest/gtest.h>

#include "age_reader.h"
#include "protocol-client/json_codec.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using test_files::read_file;
using test_files::TempDir;

// Builds a record whose id and name can vary while the definition id stays fixed. The name is
// copied into the definition first because the last setter moves it away.
ApplicableOperation operation(std::int64_t id, std::string name = "AssistantBlocker") {
  ApplicableOperation op;
  op.set_id(id);
  op.set_definition_id(1010);
  op.set_definition_name(name);
  op.set_name(std::move(name));
  return op;
}

// Expected texts are built with the protocol's own codec, so they follow the message's fields
// without spelling them out.
std::string json(const ApplicableOperation& op) { return protocol::to_json(op).value(); }

// A writer on a folder of its own; finish() drops the sender, which waits until the thread ended.
class Writer {
 public:
  Writer() { sender_.emplace(recovery_log_thread("qz_recovery_log", dir_ / "data", {.work_factor = 4}).value()); }

  void send(std::vector<RecoveryLogMessage> messages) {
    // The coroutine takes the sender and the messages as parameters, so they live in its frame
    // across each co_await. Awaiting one send before starting the next keeps the order.
    runtime_.block_on([](RecoveryLogSender sender, std::vector<RecoveryLogMessage> messages) -> asio::awaitable<void> {
      for (auto& message : messages) EXPECT_TRUE(co_await sender.send(std::move(message)));
    }(*sender_, std::move(messages)));
  }

  // The file's plaintext (or "" for an empty file) once every message was applied.
  std::string finish() {
    // Has to come before the read, or the file could still lack the last messages. It leaves
    // sender_ empty, so send() must not be called afterwards.
    sender_.reset();
    const auto document = read_file(dir_ / "data/qz_recovery_log");
    // An empty file is not an age document and cannot be decrypted, so it is reported as it is. A
    // list with no records is different: it decrypts to "[]".
    if (document.empty()) return "";
    return age::testing::decrypt(document, read_file(dir_ / "data/qz_recovery_log.passphrase")).value();
  }

  std::filesystem::path folder() const { return dir_ / "data"; }

 private:
  // Members are destroyed in reverse order: the sender goes first and ends the thread, then the
  // runtime, and the folder it wrote to goes last.
  TempDir dir_;
  runtime::Runtime runtime_{1};
  std::optional<RecoveryLogSender> sender_;
};

using Started = RecoveryLogMessage::OperationStarted;
using RolledBack = RecoveryLogMessage::OperationRolledBack;
using Clear = RecoveryLogMessage::ClearLog;

TEST(RecoveryLogWriter, AppliesTheMessagesInOrder) {
  const auto a = operation(-1010, "A");
  const auto b = operation(-1004, "B");
  struct Case {
    std::string_view name;
    std::vector<RecoveryLogMessage> messages;
    std::string plaintext;
  };
  // Each text is the list left at the end. In "duplicates" both records have id -1010 and the
  // first is removed, so A2 stays; "unknown_id" finds no match for 5 and keeps A.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"rolled_back_first", {Started{a}, Started{b}, RolledBack{-1010}}, "[" + json(b) + "]"},
      {"rolled_back_only", {Started{a}, RolledBack{-1010}}, "[]"},
      {"cleared", {Started{a}, Started{b}, Clear{}}, ""},
      {"started_after_clear", {Started{a}, Clear{}, Started{b}}, "[" + json(b) + "]"},
      {"duplicates",
       {Started{a}, Started{operation(-1010, "A2")}, RolledBack{-1010}},
       "[" + json(operation(-1010, "A2")) + "]"},
      {"unknown_id", {Started{a}, RolledBack{5}}, "[" + json(a) + "]"},
  };
  for (const auto& c : cases) {
    // A fresh writer per case, so no records carry over.
    Writer writer;
    writer.send(c.messages);
    EXPECT_EQ(writer.finish(), c.plaintext) << c.name;
  }
}

TEST(RecoveryLogWriter, ABurstBeyondTheCapacityWaitsAndLosesNothing) {
  Writer writer;
  std::vector<RecoveryLogMessage> messages;
  std::string expected = "[";
  // Three times the capacity cannot fit at once, so sending has to wait for the thread to make
  // room. With a capacity of 10 the ids would run from 0 to 29, and the file must list them all in
  // that order.
  for (std::int64_t id = 0; id < 3 * static_cast<std::int64_t>(kRecoveryLogCapacity); ++id) {
    messages.emplace_back(Started{operation(id)});
    expected += (id == 0 ? "" : ",") + json(operation(id));
  }
  writer.send(std::move(messages));
  EXPECT_EQ(writer.finish(), expected + "]");
}

TEST(RecoveryLogWriter, LogsEachAction) {
  // Started before the writer so that events from opening and from its thread are both captured;
  // the loop below picks out the actions.
  tracing::testing::ScopedCapture capture;
  Writer writer;
  // Nothing with id 7 was started, yet the action is expected all the same: it is logged whether
  // or not a record matches.
  writer.send({Started{operation(-1010)}, RolledBack{7}});
  writer.finish();
  std::vector<std::string> actions;
  for (const auto& event : capture.events()) {
    if (event.message == "performing recovery log action") actions.push_back(event.field("action").value_or(""));
  }
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions[0].starts_with("OperationStarted(ApplicableOperation { id: -1010,")) << actions[0];
  EXPECT_EQ(actions[1], "OperationRolledBack(7)");
  EXPECT_EQ(RecoveryLogMessage(Clear{}).debug(), "ClearLog");
}

TEST(RecoveryLogWriter, AFailedWriteLogsTheUpdatesErrorAndThenTheActions) {
  Writer writer;
  // A folder where the temporary file goes makes the rewrite fail (even for root).
  std::filesystem::create_directories(writer.folder() / "qz_recovery_log.tmp/blocker");
  tracing::testing::ScopedCapture capture;
  writer.send({Started{operation(-1010)}});
  // The file is still the empty one made at opening, as the failed write put nothing in its place.
  EXPECT_EQ(writer.finish(), "");
  auto events = capture.events();
  std::erase_if(events, [](const auto& event) { return event.level != tracing::Level::error; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "");
  EXPECT_EQ(events[0].field("error"), "recovery log operation failed");
  // Outermost span first: the update ran inside the handling of the started operation.
  EXPECT_EQ(events[0].span_names(), (std::vector<std::string>{"operation_started", "update_encrypted_file"}));
  // The second error comes from the writer, which names the action that failed after the log has
  // reported the failed update.
  EXPECT_EQ(events[1].message, "failed to register operation in recovery log");
  EXPECT_EQ(events[1].field("err"), "recovery log operation failed");
}

TEST(RecoveryLogWriter, FailsWhenNoFileCanBeOpened) {
  TempDir dir;
  // Blocks the requested folder, while TMPDIR is pointed below a directory that does not exist, so
  // the fallback fails too.
  test_files::write_file(dir / "data", "a file");
  ::setenv("TMPDIR", (dir / "missing/tmp").c_str(), 1);
  tracing::testing::ScopedCapture capture;
  // The log is opened within this call, so the failure comes back as its result. TMPDIR is unset
  // right after, before an assertion can end the test.
  const auto sender = recovery_log_thread("qz_recovery_log", dir / "data", {.work_factor = 4});
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(sender.has_value());
  EXPECT_EQ(sender.error().message(), "recovery log operation failed");
  EXPECT_EQ(capture.events().back().message, "failed to create recovery log");
  EXPECT_EQ(capture.events().back().field("err"), "recovery log operation failed");
}

}  // namespace
}  // namespace vk::lockdown_core
