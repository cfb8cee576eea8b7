// The display-configuration channel: sends fail until a watcher subscribes, every receiver sees
// each later message once, one that falls behind by more than 6 is told how many it missed, and
// a Capture's reply reaches the asker once.
#include "lockdown-shared/display_configuration_channel.h"

#include <gtest/gtest.h>

#include "tracing/debug.h"

namespace vk::lockdown_shared::display_configuration_channel {
namespace {

using Kind = Message::Kind;

// The channel is process-wide, so the first send fails with Closed only if no receiver from
// another test is still alive; each test's receivers therefore end with its scope. The value of a
// successful send is the number of receivers, here 2.
TEST(DisplayConfigurationChannel, MessagesReachEveryReceiverThatSubscribedBefore) {
  EXPECT_EQ(get_sender().send(Message::release()).error(), runtime::Error::Kind::Closed) << "no receiver yet";
  auto first = get_receiver();
  auto second = get_receiver();
  ASSERT_EQ(get_sender().send(Message::abort("display in mirror set found")).value(), 2u);
  for (auto* receiver : {&first, &second}) {
    const auto message = receiver->try_recv();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, Kind::Abort);
    EXPECT_EQ(message->reason, "display in mirror set found");
    EXPECT_EQ(receiver->try_recv().error(), runtime::Error::Kind::Empty) << "each message once";
  }
  // Subscribes after the Abort was sent, so its queue starts empty although the other two
  // receivers got that message.
  auto late = get_receiver();
  EXPECT_EQ(late.try_recv().error(), runtime::Error::Kind::Empty) << "only what comes after subscribing";
}

// Sends "0" to "7" to a channel that keeps 6, so "2" to "7" remain and 8 - 6 = 2 are lost. The
// first try_recv reports that loss without yielding a message, and the next one starts at "2".
TEST(DisplayConfigurationChannel, AReceiverThatFellBehindLearnsHowManyItMissed) {
  auto receiver = get_receiver();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(get_sender().send(Message::abort(std::to_string(i))));
  const auto lagged = receiver.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error(), runtime::Error::Kind::Lagged);
  EXPECT_EQ(lagged.error().skipped(), 2u);
  EXPECT_EQ(receiver.try_recv()->reason, "2") << "continues with the oldest kept";
}

// The first answer empties the reply's sender, so the second returns false and cannot replace the
// error already sent. No other thread is needed, as the outcome waits in the receiver until
// try_recv takes it.
TEST(DisplayConfigurationChannel, TheFirstAnswerToACaptureCounts) {
  auto [capture, reply] = Message::capture();
  ASSERT_EQ(capture.kind, Kind::Capture);
  EXPECT_TRUE(capture.reply->answer(std::unexpected(std::string("no main screen"))));
  EXPECT_FALSE(capture.reply->answer({}));
  const auto answered = reply.try_recv();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, CaptureOutcome(std::unexpected(std::string("no main screen"))));
}

// A Capture prints its name alone, without the reply it carries, and an Abort's reason appears
// quoted.
TEST(DisplayConfigurationChannel, DebugForms) {
  EXPECT_EQ(tracing::debug_string(Message::capture().first), "Capture");
  EXPECT_EQ(tracing::debug_string(Message::release()), "Release");
  EXPECT_EQ(tracing::debug_string(Message::abort("sidecar display found")), R"(Abort("sidecar display found"))");
}

// Each set replaces the one before, and a negative id is kept as it is. The value is process-wide
// and stays at -7 after the test.
TEST(DisplayConfigurationChannel, TheOperationIdIsTheLastOneSet) {
  set_operation_id(1003);
  set_operation_id(-7);
  EXPECT_EQ(operation_id(), -7);
}

}  // namespace
}  // namespace vk::lockdown_shared::display_configuration_channel
