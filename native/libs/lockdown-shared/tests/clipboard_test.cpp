// The clipboard control on the in-memory pasteboard: registry, the two callbacks, the approved
// text and the blocker, with the exact log texts (clipboard contents only redacted).
#include "lockdown-shared/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "macos-standin/pasteboard.h"
#include "macos-standin/platform.h"
#include "tracing/testing.h"

namespace vk::lockdown_shared {
namespace {

using tracing::testing::ScopedCapture;
namespace callbacks = clipboard_callbacks;

class ClipboardTest : public ::testing::Test {
 protected:
  ClipboardTest() { reset(); }
  ~ClipboardTest() override { reset(); }
  static void reset() {
    callbacks::reset();
    macos_standin::reset();
  }

  // What a copy in another program followed by the watcher's next look does.
  static void copy(std::string text) {
    pasteboard().put_text(std::move(text));
    // Runs in the test's own thread, so the clipboard and the log are in their final state when
    // copy returns.
    callbacks::execute_callbacks();
  }
  static macos_standin::InMemoryPasteboard& pasteboard() { return macos_standin::in_memory_pasteboard(); }

  // The events as "LEVEL message".
  static std::vector<std::string> logged(const ScopedCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& event : capture.events()) {
      // Events of other targets are dropped, so the exact comparisons below see only the lines of
      // the clipboard code.
      if (event.target != "lockdown_shared::clipboard") continue;
      lines.push_back(std::string(tracing::level_name(event.level)) + " " + event.message);
    }
    return lines;
  }
};

// Nothing derived from the content: two PINs of one length read the same.
TEST(Redacted, ShowsTheLengthOnly) {
  EXPECT_EQ(redacted("hello"), "<redacted, 5 bytes>");
  EXPECT_EQ(redacted(""), "<redacted, 0 bytes>");
  EXPECT_EQ(redacted("1234"), redacted("9876"));
}

TEST_F(ClipboardTest, RegistryGivesFreshIdsAndRemovesOnce) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto id = callbacks::add_callback(callbacks::log_callback());
    ASSERT_TRUE(id);
    const auto text = id->to_string();
    EXPECT_EQ(text.size(), 36u);
    // A UUID's text is 32 hex digits and 4 dashes, 36 characters. The version digit opens the
    // third group, after 8 digits, a dash, 4 digits and a dash, which is index 14.
    EXPECT_EQ(text[14], '4') << "version 4";
    ids.insert(text);
    ASSERT_TRUE(callbacks::remove_callback(*id));
    EXPECT_EQ(callbacks::remove_callback(*id), std::unexpected(std::string("Callback not found")));
  }
  EXPECT_EQ(ids.size(), 100u);
  // The loop has removed everything it added, so an id that was never registered fails in the same
  // way as a second removal.
  EXPECT_EQ(callbacks::remove_callback(CallbackId{}), std::unexpected(std::string("Callback not found")));
}

// An unset approved means that set_approved_text is not called at all, and an unset after means
// that the clipboard ends without text.
struct CopyCase {
  const char* name;
  std::optional<std::string> approved;
  std::string copied;
  std::optional<std::string> after;  // the clipboard's text afterwards
  std::vector<std::string> log;
};

TEST_F(ClipboardTest, TheRestrictionKeepsTheClipboardToTheApprovedText) {
  const std::vector<CopyCase> cases = {
      {"no approved text clears",
       std::nullopt,
       "secret",
       std::nullopt,
       {"INFO Clipboard data: " + redacted("secret"), "ERROR Failed to get approved text"}},
      {"the approved text stays", "x = 1", "x = 1", "x = 1", {"INFO Clipboard data: " + redacted("x = 1")}},
      {"a trailing blank is another text",
       "x = 1",
       "x = 1 ",
       "x = 1",
       {"INFO Clipboard data: " + redacted("x = 1 "), "WARN Clipboard data is not approved: " + redacted("x = 1 ")}},
      {"other letter case is another text",
       "x = 1",
       "X = 1",
       "x = 1",
       {"INFO Clipboard data: " + redacted("X = 1"), "WARN Clipboard data is not approved: " + redacted("X = 1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets only once per test, so each case must do it again, or the first case's
    // unset approval would not be followed by a clean start for the others.
    reset();
    ClipboardBlocker blocker;
    ASSERT_TRUE(blocker.run());
    EXPECT_EQ(blocker.callback_ids().size(), 2u);
    // Comes before the capture starts, so its "Set approved text" line is not among the expected
    // ones. It also has to follow run, which clears the clipboard.
    if (c.approved) callbacks::set_approved_text(*c.approved);
    ScopedCapture capture;
    copy(c.copied);
    EXPECT_EQ(pasteboard().text(), c.after);
    auto lines = logged(capture);
    std::sort(lines.begin(), lines.end());  // the callbacks run in no particular order
    auto expected = c.log;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    for (const auto& line : lines) EXPECT_EQ(line.find(c.copied + "\n"), std::string::npos);
    ASSERT_TRUE(blocker.stop());
  }
}

// The log callback writes a line for every text it is given, so an empty log proves that no
// callback ran, neither for an image nor for an empty clipboard.
TEST_F(ClipboardTest, AClipboardWithoutTextRunsNoCallback) {
  ClipboardBlocker blocker;
  ASSERT_TRUE(blocker.run());
  ScopedCapture capture;
  pasteboard().put_image();
  callbacks::execute_callbacks();
  pasteboard().clear().value();
  callbacks::execute_callbacks();
  EXPECT_TRUE(logged(capture).empty());
}

TEST_F(ClipboardTest, ApprovedTextIsStoredEvenWhenTheClipboardCannotBeOpened) {
  ClipboardBlocker blocker;
  ASSERT_TRUE(blocker.run());
  ScopedCapture capture;
  macos_standin::fail_open("no pasteboard server");
  callbacks::set_approved_text("allowed");
  EXPECT_EQ(logged(capture),
            (std::vector<std::string>{"INFO Set approved text: " + redacted("allowed"),
                                      "ERROR Failed to create clipboard context: no pasteboard server"}));
  macos_standin::fail_open(std::nullopt);
  // The earlier write never reached the clipboard, so "allowed" can only come from the stored
  // text: the copy of "other" is replaced by it.
  copy("other");
  EXPECT_EQ(pasteboard().text(), "allowed");
}

TEST_F(ClipboardTest, FailuresAreLoggedWithTheirOwnTexts) {
  ScopedCapture capture;
  pasteboard().fail_clears("busy");
  callbacks::clear();
  ClipboardBlocker blocker;
  EXPECT_EQ(blocker.clear_clipboard(),
            std::unexpected(ClipboardError(ClipboardError::Kind::ClearClipboardFailed, "busy")));
  const auto ran = blocker.run();
  EXPECT_EQ(ran, std::unexpected(ClipboardError(ClipboardError::Kind::ClearClipboardFailed, "busy")));
  EXPECT_TRUE(blocker.callback_ids().empty()) << "nothing registered";
  // callbacks::clear logs the first line and clear_clipboard the second. run adds two: one from
  // the clear_clipboard it calls, and its own, which carries the ClipboardError's full message and
  // so repeats the phrase.
  EXPECT_EQ(logged(capture), (std::vector<std::string>{
                                 "ERROR Failed to clear clipboard data: busy",
                                 "ERROR Failed to clear clipboard: busy",
                                 "ERROR Failed to clear clipboard: busy",
                                 "ERROR Failed to clear clipboard: failed to clear clipboard: busy",
                             }));
  capture.clear();
  pasteboard().fail_clears(std::nullopt);
  macos_standin::fail_open("gone");
  EXPECT_EQ(blocker.clear_clipboard(),
            std::unexpected(ClipboardError(ClipboardError::Kind::CreateClipboardContextFailed, "gone")));
  callbacks::execute_callbacks();
  EXPECT_EQ(logged(capture), (std::vector<std::string>{"ERROR Failed to create clipboard context: gone",
                                                       "ERROR Failed to create clipboard context: gone"}));
  macos_standin::fail_open(std::nullopt);

  // A failed write back keeps the copied text.
  ASSERT_TRUE(blocker.run());
  // Has to come before fail_writes, so that this write succeeds and only the callback's write back
  // fails.
  callbacks::set_approved_text("allowed");
  pasteboard().fail_writes("read-only");
  capture.clear();
  copy("other");
  EXPECT_EQ(pasteboard().text(), "other");
  // Looks for the one line instead of comparing the whole log, since the logging callback and the
  // warning add lines too and the callbacks have no fixed order.
  EXPECT_TRUE(std::ranges::count(logged(capture), std::string("ERROR Failed to set clipboard data: read-only")));
}

// run adds its pair without looking for an earlier one, so two runs leave 2 x 2 = 4 ids in the
// same blocker. Copying the approved text then logs two lines, one per logging callback, as both
// restoring callbacks return silently on a match.
TEST_F(ClipboardTest, TwoRunsRegisterFourCallbacksAndOneStopRemovesThem) {
  ClipboardBlocker blocker;
  ASSERT_TRUE(blocker.run());
  ASSERT_TRUE(blocker.run());
  EXPECT_EQ(blocker.callback_ids().size(), 4u);
  callbacks::set_approved_text("a");
  ScopedCapture capture;
  copy("a");
  EXPECT_EQ(logged(capture).size(), 2u) << "each change logged twice";
  ASSERT_TRUE(blocker.stop());
  EXPECT_TRUE(blocker.callback_ids().empty());
  EXPECT_EQ(pasteboard().text(), std::nullopt) << "stop clears";
  capture.clear();
  // The approved text is still "a", but with no callback registered nothing compares against it,
  // so "b" stays and nothing is logged.
  copy("b");
  EXPECT_TRUE(logged(capture).empty());
  EXPECT_EQ(pasteboard().text(), "b");
}

TEST_F(ClipboardTest, AnApprovedTextBeingChangedClearsTheClipboard) {
  ClipboardBlocker blocker;
  ASSERT_TRUE(blocker.run());
  // A callback run from inside a clipboard write of set_approved_text finds the lock taken.
  struct Reentrant final : macos_standin::Pasteboard {
    std::expected<std::string, std::string> get_text() override { return inner.get_text(); }
    std::expected<void, std::string> set_text(std::string_view text) override {
      // The approved text is written first, and "racing copy" then lands on top of it, as if
      // another program had copied just after the write.
      auto written = inner.set_text(text);
      // Only the first write starts a round of callbacks. A write made during that round would
      // otherwise start another and lock the registry's mutex a second time.
      if (!nested) {
        nested = true;
        inner.put_text("racing copy");
        callbacks::execute_callbacks();
      }
      return written;
    }
    std::expected<void, std::string> clear() override { return inner.clear(); }
    macos_standin::InMemoryPasteboard inner;
    bool nested = false;
  };
  // The test keeps its own pointer to look at inner afterwards. The blocker ran before the swap,
  // so its clear went to the earlier pasteboard and the first write seen here is the one from
  // set_approved_text.
  auto reentrant = std::make_shared<Reentrant>();
  macos_standin::use_pasteboard(reentrant);
  ScopedCapture capture;
  callbacks::set_approved_text("allowed");
  // The racing copy is cleared, and "allowed" is not put back, because its write came before the
  // copy.
  EXPECT_EQ(reentrant->inner.text(), std::nullopt);
  EXPECT_TRUE(std::ranges::count(
      logged(capture),
      "ERROR Failed to lock approved text: " + std::string("try_lock failed because the operation would block")));
}

}  // namespace
}  // namespace vk::lockdown_shared
