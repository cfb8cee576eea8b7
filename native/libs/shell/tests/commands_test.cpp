// Command dispatch: argument readers and their error texts, sync and async modes, answers,
// unknown names, the permission check of plugin commands and the sender rule of application
// commands.

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "runtime/channel.h"
#include "tracing/testing.h"
#include "test_support.h"

namespace vk::shell {
namespace {

using testing::HeadlessApp;

// Used both by the probe handlers and for the expected values, so the two cannot drift apart. An
// absent flag is written as null, not left out of the object.
Json probe_answer(std::int64_t id, const std::string& email, std::optional<bool> flag) {
  return Json{{"id", id}, {"email", email}, {"flag", flag ? Json(*flag) : Json(nullptr)}};
}

// Registers the same signature once as a sync and once as an async command, so that a difference
// between their answers can only come from the dispatch mode. The key list pairs with the
// handler's parameters by position: a key added or moved here needs the same change in both
// lambdas.
Builder probe_builder() {
  CommandTable table;
  table.sync("probe", {"examId", "studentEmail", "flag"},
             [](Invocation&, std::int64_t id, std::string email, std::optional<bool> flag) {
               return probe_answer(id, email, flag);
             });
  table.async("probe_async", {"examId", "studentEmail", "flag"},
              [](Invocation&, std::int64_t id, std::string email, std::optional<bool> flag) -> asio::awaitable<Json> {
                co_return probe_answer(id, email, flag);
              });
  Builder builder;
  builder.invoke_handler(table);
  return builder;
}

// An application whose one command is "exit".
Builder exit_only() {
  CommandTable table;
  table.sync("exit", [](Invocation&) {});
  Builder builder;
  builder.invoke_handler(table);
  return builder;
}

// One payload and the answer it must get. `name` becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct ArgCase {
  const char* name;
  Payload payload;
  Answer expected;  // for command "probe"; the async twin answers the same with its own name
};

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

// Puts `command` in place of each "probe" in `text`. The search runs on the source text and moves
// 5 characters, the length of "probe", past each hit, so an inserted "probe_async" is not scanned
// again. Thus "for command `probe`: command probe missing" changes in both places. An expected
// text that used the word in another sense would be changed too.
std::string for_command(const std::string& text, const std::string& command) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find("probe"); hit != std::string::npos; hit = text.find("probe", pos)) {
    out += text.substr(pos, hit - pos) + command;
    pos = hit + 5;
  }
  return out + text.substr(pos);
}

TEST_P(ArgumentReading, SyncAndAsyncAnswerAlike) {
  HeadlessApp harness(probe_builder());
  for (std::string command : {"probe", "probe_async"}) {
    auto expected = GetParam().expected;
    // Only error texts name the command; a successful answer is compared as it stands.
    if (!expected) expected = std::unexpected(for_command(expected.error(), command));
    EXPECT_EQ(harness.call("main", command, GetParam().payload), expected) << command;
  }
}

// Has no "flag" key, which makes it the case of a missing optional argument.
const Json good = {{"examId", 42}, {"studentEmail", "a@b.c"}};

// The numeric cases mark the edges of the integer reader. 1e3 counts as floating point although
// its value is whole, and is reported as `1000.0`. 9223372036854775808 is 2^63, one above the
// largest signed 64-bit integer, so it fails as an invalid value and not as an invalid type. With
// an empty object only examId is reported, the first key in the table's order. For the optional
// flag, a missing key and null mean the same, but a wrong type is still an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentReading,
    ::testing::Values(
        ArgCase{"all_present", Json{{"examId", -1}, {"studentEmail", "a@b.c"}, {"flag", true}},
                probe_answer(-1, "a@b.c", true)},
        ArgCase{"optional_missing", good, probe_answer(42, "a@b.c", std::nullopt)},
        ArgCase{"optional_null", Json{{"examId", 42}, {"studentEmail", "a@b.c"}, {"flag", nullptr}},
                probe_answer(42, "a@b.c", std::nullopt)},
        ArgCase{
            "missing_key", Json{{"studentEmail", "a@b.c"}},
            std::unexpected("invalid args `examId` for command `probe`: command probe missing required key examId")},
        ArgCase{
            "first_failure_wins", Json::object(),
            std::unexpected("invalid args `examId` for command `probe`: command probe missing required key examId")},
        ArgCase{"integer_from_string", Json{{"examId", "42"}, {"studentEmail", "a@b.c"}},
                std::unexpected("invalid args `examId` for command `probe`: invalid type: string \"42\", expected a "
                                "signed 64-bit integer")},
        ArgCase{"integer_with_fraction", Json::parse(R"({"examId": 1.5, "studentEmail": "x"})"),
                std::unexpected("invalid args `examId` for command `probe`: invalid type: floating point `1.5`, "
                                "expected a signed 64-bit integer")},
        ArgCase{"integer_with_exponent", Json::parse(R"({"examId": 1e3, "studentEmail": "x"})"),
                std::unexpected("invalid args `examId` for command `probe`: invalid type: floating point `1000.0`, "
                                "expected a signed 64-bit integer")},
        ArgCase{"integer_above_range", Json::parse(R"({"examId": 9223372036854775808, "studentEmail": "x"})"),
                std::unexpected("invalid args `examId` for command `probe`: invalid value: integer "
                                "`9223372036854775808`, expected a signed 64-bit integer")},
        ArgCase{"string_from_number", Json{{"examId", 1}, {"studentEmail", 5}},
                std::unexpected("invalid args `studentEmail` for command `probe`: invalid type: integer `5`, "
                                "expected a string")},
        ArgCase{"optional_wrong_type", Json{{"examId", 1}, {"studentEmail", "x"}, {"flag", "yes"}},
                std::unexpected("invalid args `flag` for command `probe`: invalid type: string \"yes\", expected a "
                                "boolean")},
        ArgCase{"bytes_payload", Bytes{1, 2, 3},
                std::unexpected("invalid args `examId` for command `probe`: command probe expected a value for key "
                                "examId but the IPC call used a bytes payload")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, UnknownNamesAreNotFoundExactly) {
  HeadlessApp harness(exit_only());
  EXPECT_EQ(harness.call("main", "exit"), Json(nullptr));
  EXPECT_EQ(harness.call("main", "Exit"), std::unexpected(std::string("Command Exit not found")));
  // The two spaces in the text are right: one is the name's own trailing space, which is not
  // trimmed.
  EXPECT_EQ(harness.call("main", "exit "), std::unexpected(std::string("Command exit  not found")));
}

// The handler's C++ result type decides the answer: void and a successful expected<void> give
// null, other values their JSON form, and an unexpected value rejects the call with its text.
TEST(Dispatch, AnswersFollowTheResultType) {
  CommandTable table;
  table.sync("nothing", [](Invocation&) {})
      .sync("flag", [](Invocation&) { return true; })
      .sync("text", [](Invocation&) { return std::string("hi"); })
      .sync("ok_void", [](Invocation&) -> std::expected<void, std::string> { return {}; })
      .sync("failing",
            [](Invocation&) -> std::expected<int, Error> {
              // An Error is turned into text with a prefix for its code, here "i/o error: disk",
              // while the string error of async_failing passes through unchanged.
              return std::unexpected(Error{ErrorCode::Io, "disk"});
            })
      .async("async_failing", [](Invocation&) -> asio::awaitable<std::expected<bool, std::string>> {
        co_return std::unexpected(std::string("Autoupdate is used on Windows only"));
      });
  Builder builder;
  builder.invoke_handler(table);
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "nothing"), Json(nullptr));
  EXPECT_EQ(harness.call("main", "flag"), Json(true));
  EXPECT_EQ(harness.call("main", "text"), Json("hi"));
  EXPECT_EQ(harness.call("main", "ok_void"), Json(nullptr));
  EXPECT_EQ(harness.call("main", "failing"), std::unexpected(std::string("i/o error: disk")));
  EXPECT_EQ(harness.call("main", "async_failing"), std::unexpected(std::string("Autoupdate is used on Windows only")));
}

// Opens once; a command that comes to it after it opened goes straight through.
struct Gate {
  // Only the sending half of the channel is kept; each waiting command makes its own receiver with
  // subscribe().
  vk::runtime::WatchSender<bool> opened = vk::runtime::watch(false).first;
};

TEST(Dispatch, AsyncCommandsAnswerInCompletionOrder) {
  CommandTable table;
  table.async("slow", [](Invocation& inv) -> asio::awaitable<std::string> {
    // The loop looks at the current value before it waits, so an opening that came before the
    // subscription is not missed.
    auto opened = inv.app().state<Gate>()->opened.subscribe();
    while (!opened.borrow_and_update()) (void)co_await opened.changed();
    co_return "slow";
  });
  table.async("fast", [](Invocation&) -> asio::awaitable<std::string> { co_return "fast"; });
  Builder builder;
  builder.invoke_handler(table);
  HeadlessApp harness(std::move(builder));
  auto gate = std::make_shared<Gate>();
  // Must come before "slow" is invoked: the handler looks the gate up, and asking for state that
  // was not registered ends the process.
  harness.app->manage(gate);

  // invoke() hands back a pending answer at once, where harness.call() would wait for a command
  // that cannot finish yet.
  auto slow = harness.backend->invoke("main", "slow");
  EXPECT_EQ(harness.call("main", "fast"), Json("fast"));
  // Does not depend on timing: "slow" cannot answer while the gate is closed, however long "fast"
  // took.
  EXPECT_FALSE(slow->ready());
  gate->opened.send(true);
  EXPECT_EQ(harness.backend->wait(slow), Answer(Json("slow")));
}

// Each handler asks from inside its own body, so the answer tells which thread ran it, not which
// one made the call.
TEST(Dispatch, SyncCommandsRunOnTheMainThreadAndAsyncOnesOffIt) {
  CommandTable table;
  table.sync("where", [](Invocation& inv) { return inv.app().is_main_thread(); });
  table.async("where_async", [](Invocation& inv) -> asio::awaitable<bool> { co_return inv.app().is_main_thread(); });
  Builder builder;
  builder.invoke_handler(table);
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "where"), Json(true));
  EXPECT_EQ(harness.call("main", "where_async"), Json(false));
}

TEST(Dispatch, ACommandEndingWithoutAnswerIsRejected) {
  CommandTable table;
  // The co_return after the throw is never reached but makes the lambda a coroutine. Without it
  // the exception would leave the plain function call itself instead of the awaited command.
  table.async("throws", [](Invocation&) -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  });
  Builder builder;
  builder.invoke_handler(table);
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "throws"), std::unexpected(std::string("Command throws ended without an answer")));
}

TEST(Dispatch, InjectedStateIsTheRegisteredOneAndMissingStateIsFatal) {
  struct Counter {
    int value = 7;
  };
  CommandTable table;
  table.sync("count", [](Invocation& inv) { return inv.app().state<Counter>()->value; });
  Builder builder;
  builder.manage(std::make_shared<Counter>()).invoke_handler(table);
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "count"), Json(7));
  // This style runs the test again in a new process, because a bare fork would carry over only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads are running
  // Gate was not registered with this application. The parentheses are escaped because the
  // expected message is matched as a regular expression.
  EXPECT_DEATH(harness.app->state<Gate>(), "state\\(\\) called before manage\\(\\) for given type");
}

// ---- permission check and sender rule ----

Plugin probe_plugin() {
  CommandTable table;
  table.sync("ping", [](Invocation&) { return std::string("pong"); });
  // The name forms the address of the plugin's commands: "ping" is called as "plugin:probe|ping".
  return {.name = "probe", .router = table};
}

TEST(Permissions, PluginCommandsPassTheCheckWithTheirSender) {
  // Shared between the test and the check, which is moved into the application with the builder,
  // so the test can still read what was recorded.
  auto sites = std::make_shared<std::vector<CallSite>>();
  Builder builder;
  // Records the site before deciding, so refused calls are listed as well.
  builder.plugin(probe_plugin()).permission_check([sites](const CallSite& site) {
    sites->push_back(site);
    return site.webview_label == "main";
  });
  HeadlessApp harness(std::move(builder));

  EXPECT_EQ(harness.call("main", "plugin:probe|ping"), Json("pong"));
  EXPECT_EQ(harness.call("child", "plugin:probe|ping"),
            std::unexpected(std::string("Command plugin:probe|ping not allowed by ACL")));
  // The check comes before the lookup: the unknown name passes it, is recorded as the third site,
  // and only then fails. This error gives the bare command name, while the refusal above gives the
  // full address.
  EXPECT_EQ(harness.call("main", "plugin:probe|pong"), std::unexpected(std::string("Command pong not found")));
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0].command, "plugin:probe|ping");
  EXPECT_EQ((*sites)[0].window_label, "main");
  EXPECT_EQ((*sites)[0].origin, (Origin{Origin::Kind::Local, "app://localhost/index.html"}));
  EXPECT_EQ((*sites)[1].webview_label, "child");
  // The page in "child" is a remote one, which the sender's origin must show; other tests here
  // rely on that too.
  EXPECT_EQ((*sites)[1].origin, (Origin{Origin::Kind::Remote, "https://example.org/"}));
}

// With no check registered, the page's origin decides: the remote page in "child" is refused with
// the same text a failing check gives.
TEST(Permissions, WithoutACheckOnlyOwnPagesReachPlugins) {
  Builder builder;
  builder.plugin(probe_plugin());
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "plugin:probe|ping"), Json("pong"));
  EXPECT_EQ(harness.call("child", "plugin:probe|ping"),
            std::unexpected(std::string("Command plugin:probe|ping not allowed by ACL")));
}

TEST(Permissions, ApplicationCommandsOnlyFromOwnPagesInMain) {
  CommandTable table;
  table.sync("exit", [](Invocation&) {}).sync("send_info", {"msg"}, [](Invocation&, std::string msg) { return msg; });
  Builder builder;
  // Lifts the sender rule for this one name; "exit" keeps it.
  builder.invoke_handler(table).allow_from_any_page("send_info");
  HeadlessApp harness(std::move(builder));
  auto other = harness.app->create_window({.label = "other"});
  ASSERT_TRUE(other);
  // This webview shows one of the application's own pages, so its refusal below can only come from
  // its not being in "main". "child" covers the other half of the rule, a remote page.
  ASSERT_TRUE((*other)->add_child({.label = "other", .url = WebviewUrl::app("index.html")}, {}, {10, 10}));
  harness.backend->pump();

  const auto refused = std::unexpected(std::string("Command exit not allowed from this page"));
  EXPECT_EQ(harness.call("main", "exit"), Json(nullptr));
  EXPECT_EQ(harness.call("child", "exit"), refused);
  EXPECT_EQ(harness.call("other", "exit"), refused);
  // The same webview that was refused "exit" gets through here, so the exemption goes by command
  // and not by sender.
  EXPECT_EQ(harness.call("child", "send_info", Json{{"msg", "copy"}}), Json("copy"));
}

TEST(Permissions, FramesInsideAPageCallNothing) {
  CommandTable table;
  table.sync("exit", [](Invocation&) {}).sync("send_info", {"msg"}, [](Invocation&, std::string msg) { return msg; });
  Builder builder;
  builder.invoke_handler(table).allow_from_any_page("send_info").plugin(probe_plugin());
  HeadlessApp harness(std::move(builder));
  // Sends one call as the given frame and waits for it. A wait that ends with nothing becomes the
  // error "no answer", so the comparison fails with a readable text instead of dereferencing an
  // empty result. The msg argument goes along with each command, including those that declare
  // none.
  auto from_frame = [&](Frame frame, std::string_view webview, const std::string& command) {
    auto answer = harness.backend->wait(harness.backend->invoke(webview, command, Json{{"msg", "m"}}, frame));
    return answer ? *answer : std::unexpected(std::string("no answer"));
  };
  struct Case {
    std::string_view webview;
    std::string command;
    // Proves that the webview may call the command at all, so that the refusal of the inner frame
    // is due to the frame alone.
    Answer from_main_frame;
  };
  // Covers the ways a call can be permitted: the sender rule, the exemption for any page, and the
  // default check for plugins. None of them may open the way for an inner frame.
  const Case cases[] = {
      {"main", "exit", Json(nullptr)},
      {"main", "send_info", Json("m")},
      {"main", "plugin:probe|ping", Json("pong")},
      {"child", "send_info", Json("m")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_frame(Frame::Main, c.webview, c.command), c.from_main_frame) << c.webview << " " << c.command;
    EXPECT_EQ(from_frame(Frame::Sub, c.webview, c.command),
              std::unexpected("Command " + c.command + " not allowed from this frame"))
        << c.webview << " " << c.command;
  }
}

// A call that reaches the core only after its page has been replaced comes from a document that
// is gone: its key died with it.
TEST(Permissions, ADocumentThatIsGoneCallsNothing) {
  HeadlessApp harness(exit_only());
  ASSERT_TRUE(harness.webview("main")->navigate("app://localhost/next.html"));  // at the next pump
  std::shared_ptr<PendingAnswer> sent;
  // Calling from another thread keeps the call from being handled on the spot, ahead of the
  // navigation that is still waiting. join() makes sure `sent` is set before it is read.
  std::thread([&] { sent = harness.backend->invoke("main", "exit"); }).join();  // handled after it
  EXPECT_EQ(harness.backend->wait(sent),
            Answer(std::unexpected(std::string("Command exit not allowed from this frame"))));
  // The refusal belongs to the old document only; the page that replaced it may call again.
  EXPECT_EQ(harness.call("main", "exit"), Json(nullptr));
}

// A page that calls without end leaves one line and then a count per interval, not a line a call;
// the command text it chose is cut short.
TEST(Permissions, RefusedCallsAreLoggedOnceAKind) {
  HeadlessApp harness(exit_only());
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  const std::string long_command = "exit" + std::string(10'000, 'x');
  // Makes 1000 refusals of each of two kinds, a page outside the main window and a frame inside a
  // page, mixed so that neither kind may reset the other's count.
  for (int i = 0; i < 1000; ++i) {
    harness.backend->invoke("child", long_command, Json::object());
    harness.backend->invoke("main", "exit", Json::object(), Frame::Sub);
  }
  // One more refusal of the first kind, bringing it to 1001. Waiting for its answer lets the calls
  // sent before it be handled before the log is read.
  ASSERT_TRUE(harness.backend->wait(harness.backend->invoke("child", "exit")));
  std::vector<std::string> lines;
  for (const auto& event : capture.events())
    lines.push_back(event.message + " " + event.field("command").value_or("") + " " +
                    event.field("webview").value_or(""));
  // The command is cut to 1024 bytes, "exit" and 1020 times 'x', followed by its full length of 4
  // + 10,000 bytes. The shorter "exit" from "child" adds no line, so the kind of refusal is what
  // counts, not the command text.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refused an application command from a page outside the application's main window exit" +
                           std::string(1020, 'x') + "… (10004 bytes) child",
                       "refused a command from a frame inside a page exit main"}));

  // The application's end logs the count of those held back, while the log is still there.
  capture.clear();
  // Clearing the capture first leaves only what the shutdown itself logs.
  harness.app->shutdown();
  std::vector<std::string> counts;
  for (const auto& event : capture.events())
    counts.push_back(event.message + " repeated=" + event.field("repeated").value_or("none"));
  // The order in which the kinds report is not part of the test. Sorted, "refused a command" comes
  // before "refused an application" because a space sorts before 'n'.
  std::sort(counts.begin(), counts.end());
  // The first line of each kind was already written, so the counts are one lower than the calls:
  // 1000 - 1 = 999 and 1001 - 1 = 1000.
  EXPECT_EQ(counts, (std::vector<std::string>{
                        "refused a command from a frame inside a page repeated=999",
                        "refused an application command from a page outside the application's main window "
                        "repeated=1000"}));
}

// An outside tool's page carries its login token in its address, in the query or in the fragment:
// the refusal lines of its calls, from its main frame or a frame inside it, show neither.
TEST(Permissions, RefusedCallsLogTheAddressRedacted) {
  HeadlessApp harness(exit_only());
  auto window = harness.app->window("main");
  ASSERT_TRUE(window);
  // The two token values differ, so it shows which part leaked, but the second begins with the
  // first, so one search finds either.
  const auto address = "https://tool.example/launch?token=secret#?token=secret2";
  ASSERT_TRUE(window->add_child({.label = "tool", .url = WebviewUrl::external(address)}, {}, {10, 10}));
  harness.backend->pump();
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  // The two frames are refused for different reasons, so each call writes its own line and neither
  // is held back as a repeat.
  for (const Frame frame : {Frame::Main, Frame::Sub})
    ASSERT_TRUE(harness.backend->wait(harness.backend->invoke("tool", "exit", Json::object(), frame)));
  // Without this count the loop below would pass on an empty log.
  ASSERT_EQ(capture.events().size(), 2u);
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.field("url"), "https://tool.example/launch?token=<redacted>#?token=<redacted>") << event.message;
    // Looks through all fields, not only "url", so that the token cannot slip out through another
    // one.
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("secret"), std::string::npos) << field.name;
  }
}

}  // namespace
}  // namespace vk::shell
