// The handler factory, and the default operations and status reports of a handler against a real
// notification endpoint.
#include "lockdown-core/handler.h"

#include <gtest/gtest.h>

#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-core/operation_definition_builder.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::IpcReply;
using testing::ReportingHandler;
using testing::stopped;
using tracing::testing::ScopedCapture;

// Must match the target that ReportingHandler::run passes to report_started, since
// ErrorRepliesToReports looks for the "notifier failed" event under it.
constexpr std::string_view kTarget = "lockdown_core::test";

// A table with a reporting handler for each built-in name, counting the handlers it makes.
HandlerTable reporting_table(std::shared_ptr<int> made) {
  HandlerTable table;
  for (const auto& [id, definition] : get_hardcoded_operation_definitions()) {
    // The lambda holds its own shared_ptr to the counter, so the count stays valid for as long as
    // the table or a copy of it lives. Its parameter hides the loop variable: the handler takes
    // its name from the definition it is called with, not from the one that keyed the entry.
    table[definition.name()] = [made](const OperationDefinition& definition) {
      ++*made;
      return std::make_unique<ReportingHandler>(definition.name());
    };
  }
  return table;
}

TEST(HandlerFactory, AnEmptyMapGivesNoHandlers) {
  const auto made = std::make_shared<int>(0);
  const HandlerFactory factory({}, reporting_table(made));
  EXPECT_EQ(factory.size(), 0u);
  EXPECT_EQ(factory.get_handler_by_name("FinderKiller"), nullptr);
  EXPECT_EQ(*made, 0);
}

TEST(HandlerFactory, OneSharedHandlerPerKnownDefinitionName) {
  const auto made = std::make_shared<int>(0);
  auto definitions = get_hardcoded_operation_definitions();
  // The extra definition has no entry in the table, so it counts among the 12 definitions but adds
  // nothing to the 11 handlers, and looking it up gives null.
  definitions.emplace(99, OperationDefinitionBuilder(99, "NotAMeasure").build());
  const HandlerFactory factory(definitions, reporting_table(made));
  EXPECT_EQ(factory.size(), 11u);
  EXPECT_EQ(*made, 11);
  EXPECT_EQ(factory.definitions().size(), 12u);
  for (const auto& [id, definition] : get_hardcoded_operation_definitions()) {
    const auto handler = factory.get_handler_by_name(definition.name());
    ASSERT_NE(handler, nullptr) << definition.name();
    // The downcast holds because every maker in reporting_table returns a ReportingHandler.
    EXPECT_EQ(static_cast<ReportingHandler&>(*handler->handler).definition, definition.name());
    EXPECT_EQ(factory.get_handler_by_name(definition.name()), handler);  // the same one every time
  }
  EXPECT_EQ(factory.get_handler_by_name("NotAMeasure"), nullptr);
  EXPECT_EQ(factory.get_handler_by_name("macoshotkeyblocker"), nullptr);
}

class HandlerTest : public testing::IpcPeers {
 protected:
  ReportingHandler handler_{"AssistantBlocker"};
  // Built by a lambda called on the spot. The id 1010 comes back in the expected notification and
  // in the logged debug form of the operation.
  ApplicableOperation operation_ = [] {
    ApplicableOperation op;
    op.set_id(1010);
    op.set_definition_name("AssistantBlocker");
    return op;
  }();
};

TEST_F(HandlerTest, DefaultStopReportsStopped) {
  // Has to come before next_notification(), which dereferences the notify_ pointer set here.
  serve_notifications();
  EXPECT_TRUE(runtime_.block_on(handler_.stop(operation_)));
  EXPECT_EQ(next_notification(), stopped(1010));
}

TEST_F(HandlerTest, DefaultStopWithoutANotificationServer) {
  ScopedCapture capture;
  const auto stopped = runtime_.block_on(handler_.stop(operation_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CoreError::Kind::IpcError);
  // Only events whose target starts with "lockdown_core" count here, so whatever the IPC layer
  // logs about the failed connection does not matter.
  EXPECT_TRUE(testing::engine_events(capture).empty());
  EXPECT_TRUE(AsyncClientManager::cached_endpoints().empty());
}

// One error reply and its traces: `text` is what the endpoint answers, `field` its debug form in
// the logged "err". The two messages differ because stop and run wrap the same reply in different
// errors; without a text, each message ends after its prefix.
struct ErrorReplyCase {
  std::optional<std::string> text;
  std::string_view field;
  std::string_view stop_message;
  std::string_view run_message;
};

TEST_F(HandlerTest, ErrorRepliesToReports) {
  serve_notifications();
  const ErrorReplyCase cases[] = {
      {std::nullopt, "None", "Operation failed: ", "Internal error: "},
      {"refused", R"(Some("refused"))", "Operation failed: refused", "Internal error: refused"},
  };
  for (const auto& c : cases) {
    // The reply stays in place until replaced, so it answers both the stop and the run of this
    // round.
    notify_->answer_with(IpcReply::error(c.text));
    // A new capture for each case keeps the count at two events, first the one from stop, then the
    // one from run.
    ScopedCapture capture;
    const auto stopped = runtime_.block_on(handler_.stop(operation_));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), c.stop_message);
    const auto ran = runtime_.block_on(handler_.run(operation_));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.run_message);
    const auto events = testing::engine_events(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "failed to stop operation");
    EXPECT_EQ(events[0].target, "lockdown_core::handler");
    EXPECT_EQ(events[0].field("err"), c.field);
    EXPECT_TRUE(events[0].field("operation").value_or("").starts_with("ApplicableOperation { id: 1010,"));
    EXPECT_EQ(events[1].message, "notifier failed");
    EXPECT_EQ(events[1].target, kTarget);
    EXPECT_EQ(events[1].field("err"), c.field);
  }
}

TEST_F(HandlerTest, DefaultRollbackOperationIsNone) {
  const auto rollback = runtime_.block_on(handler_.create_rollback_operation(operation_, {}));
  // Two layers are checked: the call succeeded, and the value it gave is an empty optional.
  ASSERT_TRUE(rollback);
  EXPECT_EQ(*rollback, std::nullopt);
}

}  // namespace
}  // namespace vk::lockdown_core
