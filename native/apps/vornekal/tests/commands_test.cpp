/*
 * Sends commands to a started application through its test backend and checks when each call
 * answers and with what text. A shared list of commands with valid arguments feeds the routing
 * test, the missing-key test and some of the wrong-type cases, so a change to a row reaches
 * several tests. A call goes out through invoke, which gives back a pending answer; wait then runs
 * the loop until that answer is there, and text turns it into "ok: ..." or "error: ..." for
 * comparison. Tests call start before they send anything. The restart test is the exception: it
 * runs a helper program and watches the processes that come from it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "command/app.h"
#include "runtime/process.h"
#include "tracing/writer.h"

namespace vk::app::testing {
namespace {

using shell::Json;

// Sync means that the pending answer is ready as soon as invoke returns, Async that it is not. The
// tests compare ready() with this value both for accepted and for refused calls, so the mode
// covers argument errors as well.
enum class Mode { Sync, Async };

struct Route {
  const char* name;
  Mode mode;
  // Leave out keys the command can do without: RefusesEveryMissingKeyInTheCommandsMode erases each
  // top-level key in turn and expects a refusal. This is why the row of `send_info`, which also
  // takes a null `clientEvent`, lists only `msg`.
  const char* args;  // a JSON object that every frontend key of the command can be read from
};

// A valid `update` argument.
#define VALID_UPDATE                                                                                                   \
  R"({"updateMeta":{"version":"25.4.0","url":"https://example.org/u.tar.gz","signature":"s","pubDate":"2025-04-01"},)" \
  R"("token":"t"})"

// Every command of the table with its mode and valid arguments.
const Route kRoutes[] = {
    {"exit", Mode::Sync, "{}"},  // run last: it ends the loop
    {"set_access_token", Mode::Async, R"({"token":"t"})"},
    {"set_server_uri", Mode::Async, R"({"region":"US"})"},
    {"check_version_deprecation", Mode::Async, R"({"examId":42,"studentEmail":"a@b.c"})"},
    {"set_clipboard_text", Mode::Async, "{}"},
    {"get_settings_secret", Mode::Async, "{}"},
    {"rollback_from_recovery_log", Mode::Async, "{}"},
    {"refresh", Mode::Sync, R"({"label":"tool"})"},
    {"hide_webview", Mode::Sync, R"({"label":"tool"})"},
    {"navigate_home", Mode::Sync, R"({"label":"tool","url":"https://example.org/"})"},
    {"hide_all_webviews", Mode::Sync, "{}"},
    {"open_webview", Mode::Async,
     R"({"onEvent":"__CHANNEL__:1","payload":{"label":"tool","url":"https://example.org/","displayMode":"SplitScreen",)"
     R"("navigationRestriction":"Domain","top":80,"allowTextCopy":true,"allowContentDownload":false}})"},
    {"close_webview", Mode::Async, R"({"label":"tool"})"},
    {"close_all_webviews", Mode::Async, "{}"},
    {"navigate_back", Mode::Async, R"({"label":"tool"})"},
    {"navigate_forward", Mode::Async, R"({"label":"tool"})"},
    {"update_display_mode", Mode::Async, R"({"label":"tool","displayMode":"FullScreen"})"},
    {"save_textual_answer_stream", Mode::Async, R"({"textualAnswer":{"examId":"42","studentId":"7"}})"},
    {"send_trace", Mode::Sync, R"({"msg":"m","clientEvent":0})"},
    {"send_debug", Mode::Sync, R"({"msg":"m"})"},
    {"send_info", Mode::Sync, R"({"msg":"m"})"},
    {"send_warn", Mode::Sync, R"({"msg":"m"})"},
    {"send_error", Mode::Sync, R"({"msg":"m"})"},
    {"insert_metadata", Mode::Sync, R"({"key":"user_email","value":"a@b.c"})"},
    {"clear_metadata", Mode::Sync, "{}"},
    {"stream_logs", Mode::Async, "{}"},
    {"drop_guards", Mode::Async, "{}"},
    {"check_update", Mode::Async, R"({"channel":"vornekal","target":"macos-x86_64","currentVersion":"25.3.6"})"},
    {"download_update", Mode::Async, R"({"update":)" VALID_UPDATE R"(,"onEvent":"__CHANNEL__:2"})"},
    {"install_update", Mode::Async, R"({"onEvent":"__CHANNEL__:3","installerPath":"","update":)" VALID_UPDATE "}"},
    {"autoupdate", Mode::Async, "{}"},
    {"restart", Mode::Sync, "{}"},  // called in a child process: it replaces the process
};

using CommandTableTest = AppFixture;

// Shows that a command is found and its arguments are accepted, not that its body succeeds. The
// bodies run against a bare test setup, where some of them rightly answer with an error.
TEST_F(CommandTableTest, RoutesEveryCommandWithItsMode) {
  // Counts the rows of kRoutes, so adding or removing a row means changing this number too.
  EXPECT_EQ(std::size(kRoutes), 32u);
  start();
  for (const Route& route : kRoutes) {
    // Both would end the run that the remaining rows still need, so each has a test of its own
    // below.
    if (std::string_view(route.name) == "restart" || std::string_view(route.name) == "exit") continue;
    // Called on the main thread without pumping: a sync command has answered within the
    // dispatch, an async one answers only once its task's answer reaches the main thread.
    const auto pending = backend_->invoke("main", route.name, Json::parse(route.args));
    // Must be read before wait, which pumps the loop and would make an async answer ready as well.
    EXPECT_EQ(pending->ready(), route.mode == Mode::Sync) << route.name;
    const auto answer = backend_->wait(pending);
    // The outer value is empty when no answer came; the inner one tells success from error and may
    // be an error here.
    ASSERT_TRUE(answer) << route.name;
    // An error passes if it comes from the command's body. For example, `set_access_token` has no
    // server to reach and answers "Failed to connect to channel", which holds neither of the two
    // texts that routing and argument reading produce.
    if (!*answer) {
      EXPECT_EQ(answer->error().find("invalid args"), std::string::npos) << answer->error();
      EXPECT_EQ(answer->error().find("not found"), std::string::npos) << answer->error();
    }
  }
}

// Rows whose arguments are "{}" make no call at all. That is what keeps `exit` and `restart` from
// running here, so giving either of them a key would need a skip as in the test above.
TEST_F(CommandTableTest, RefusesEveryMissingKeyInTheCommandsMode) {
  start();
  for (const Route& route : kRoutes) {
    const Json all = Json::parse(route.args);
    // Walks the top-level keys only. `navigate_home` gives two calls, one without `label` and one
    // without `url`, while the members inside `payload` or `update` stay untouched.
    for (const auto& [key, value] : all.items()) {
      // A new copy for each key, so that exactly one is missing and the error can name no other.
      auto args = all;
      args.erase(key);
      // An async command's arguments are read in its task, after the dispatch has returned.
      const auto pending = backend_->invoke("main", route.name, args);
      EXPECT_EQ(pending->ready(), route.mode == Mode::Sync) << route.name;
      // The whole text is compared: the key and the command name each appear twice in it, which is
      // why the format uses numbered arguments.
      EXPECT_EQ(text(backend_->wait(pending)),
                fmt::format("error: invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                            route.name));
    }
  }
}

// The page must get its answer although the command ends the loop, so the answer is read before
// the first pump and the exit code after it.
TEST_F(CommandTableTest, ExitAnswersBeforeTheLoopEnds) {
  start();
  const auto pending = backend_->invoke("main", "exit");
  EXPECT_TRUE(pending->ready());
  EXPECT_EQ(text(pending->get()), "ok: null");
  backend_->pump();
  EXPECT_EQ(backend_->exit_code(), 0);
}

// The helper's own report lines, without whatever the application logs to standard output.
std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream stream(out);
  // Lines keep the order in which they were written, and the restart test compares that order too.
  for (std::string line; std::getline(stream, line);)
    if (line.starts_with("first: ") || line.starts_with("second: ") || line == "started again") lines.push_back(line);
  return lines;
}

// The exit status of the run that a restart started: it outlives the run that started it, and
// this process, as their subreaper, collects it. Empty when none ends within the limit.
std::optional<int> restarted_run_status(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Takes any child of this process, so no other child may be running when this is called or its
    // status could be returned instead. WNOHANG gives 0 while children are still running.
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    // This is the raw wait status, not an exit code; the caller takes it apart with WIFEXITED and
    // WEXITSTATUS.
    if (pid > 0) return status;
    // A negative result, as when there is no child left to collect, ends the wait at once instead
    // of using up the limit.
    if (pid < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(CommandTableTest, RestartRunsTheSameProgramAgainWithOnlyTheStandardDescriptors) {
  // Has to be set before the helper starts: a process orphaned earlier would go to another parent,
  // and waitpid here could not collect it. The setting stays on for the rest of this test process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The argument with a space shows that arguments are handed on one by one: joining and splitting
  // them again would report [42][43] instead of [42 43].
  const auto ran = runtime::run({.argv = {VK_RESTART_HELPER, "--exam", "42 43"}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code, 0) << ran->out << ran->err;
  const auto restarted = restarted_run_status(std::chrono::seconds(30));
  ASSERT_TRUE(restarted) << "the restarted run did not end";
  // WIFEXITED comes first because a run killed by a signal has no exit status to read.
  EXPECT_TRUE(WIFEXITED(*restarted) && WEXITSTATUS(*restarted) == 0)
      << "the restarted run ended with status " << *restarted << ":\n"
      << ran->err;
  // Nothing may follow "descriptors:", since the second run lists there what it holds beyond the
  // standard ones. Both runs write to the same captured output.
  EXPECT_EQ(
      report_lines(ran->out),
      (std::vector<std::string>{"first: [--exam][42 43]", "second: [--exam][42 43] | descriptors:", "started again"}));
}

struct Outcome {
  const char* name;
  const char* args;
  // Compared in full, so a change of a single character in a message fails the row.
  const char* answer;  // as text()
};

// Each Outcome becomes a test with its own fixture and application. A row therefore sees no state
// from another, and `save_textual_answer_stream` can count on there being no authenticated client.
class CommandAnswers : public AppFixture, public ::testing::WithParamInterface<Outcome> {};

TEST_P(CommandAnswers, AnswerAsTheTableSays) {
  start();
  EXPECT_EQ(call(GetParam().name, Json::parse(GetParam().args)), GetParam().answer);
}

// Command names match exactly: "Exit" and "exit " are unknown, and the second keeps its space in
// the message, hence the two spaces before "not found". For `examId`, 9223372036854775808 is 2^63,
// one above the largest signed 64-bit integer, and is refused. -1 is in range, so that call gets
// past the arguments and fails only for want of a client. `clientEvent` is required by
// `send_trace` but may be absent or null for `send_info`.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, CommandAnswers,
    ::testing::Values(
        Outcome{"Exit", "{}", "error: Command Exit not found"},
        Outcome{"exit ", "{}", "error: Command exit  not found"},
        Outcome{"check_version_deprecation", R"({"studentEmail":"a@b.c"})",
                "error: invalid args `examId` for command `check_version_deprecation`: command "
                "check_version_deprecation missing required key examId"},
        Outcome{"check_version_deprecation", R"({"examId":"42","studentEmail":"a@b.c"})",
                "error: invalid args `examId` for command `check_version_deprecation`: invalid type: string "
                "\"42\", expected a signed 64-bit integer"},
        Outcome{"check_version_deprecation", R"({"examId":1.5,"studentEmail":"a@b.c"})",
                "error: invalid args `examId` for command `check_version_deprecation`: invalid type: floating "
                "point `1.5`, expected a signed 64-bit integer"},
        Outcome{"check_version_deprecation", R"({"examId":9223372036854775808,"studentEmail":"a@b.c"})",
                "error: invalid args `examId` for command `check_version_deprecation`: invalid value: integer "
                "`9223372036854775808`, expected a signed 64-bit integer"},
        Outcome{
            "check_version_deprecation", R"({"examId":-1,"studentEmail":"a@b.c"})",
            R"(error: status: Unavailable, message: "no client available", details: [], metadata: MetadataMap { headers: {} })"},
        Outcome{"set_server_uri", R"({"region":"eu"})",
                "error: invalid args `region` for command `set_server_uri`: unknown variant `eu`, expected one of "
                "`EU`, `US`, `Staging`, `Dev`"},
        Outcome{"set_server_uri", R"({"region":7})",
                "error: invalid args `region` for command `set_server_uri`: invalid type: integer `7`, expected one "
                "of `EU`, `US`, `Staging`, `Dev`"},
        Outcome{"set_server_uri", R"({"region":"EU"})", "ok: null"},
        Outcome{"send_trace", R"({"msg":"m"})",
                "error: invalid args `clientEvent` for command `send_trace`: command send_trace missing required key "
                "clientEvent"},
        Outcome{"set_access_token", "{}",
                "error: invalid args `token` for command `set_access_token`: command set_access_token missing "
                "required key token"},
        Outcome{"set_access_token", R"({"token":"secret"})", "error: Failed to connect to channel"},
        Outcome{"save_textual_answer_stream", R"({"textualAnswer":{}})",
                "error: Authentication failed: Client not authenticated"},
        Outcome{"set_clipboard_text", R"({"text":"ignored"})", "ok: null"},
        Outcome{"rollback_from_recovery_log", "{}", "ok: null"}, Outcome{"drop_guards", "{}", "ok: null"},
        Outcome{"download_update", R"({"update":)" VALID_UPDATE R"(,"onEvent":"__CHANNEL__:2"})", R"(ok: "")"},
        Outcome{"send_info", R"({"msg":"m","clientEvent":null})", "ok: null"},
        Outcome{"send_info", R"({"msg":"m","clientEvent":"CLIENT_EVENT_CLIENT_INFO"})", "ok: null"},
        Outcome{"send_trace", R"({"msg":"m","clientEvent":20001})", "ok: null"},
        Outcome{"autoupdate", "{}", "error: Autoupdate is used on Windows only"}));

// Every typed argument refuses a value of the wrong type or outside its names, in the command's
// own mode, whether or not its body is built yet.
TEST_F(CommandTableTest, RefusesWronglyTypedArguments) {
  start();
  // The valid arguments of open_webview with one member of the payload replaced.
  const auto open_with = [](const char* key, Json value) {
    for (const Route& route : kRoutes) {
      if (std::string_view(route.name) != "open_webview") continue;
      // Starts from the valid row, so the replaced member is the only thing wrong and the error
      // must be about it.
      Json args = Json::parse(route.args);
      args["payload"][key] = std::move(value);
      // Goes back to text because the cases hold text. The kind of number survives this: 80.0 is
      // written with its fraction and is refused as a floating point value, while 4294967296,
      // which is 2^32, is refused as one above the largest u32.
      return args.dump();
    }
    // Reached only if kRoutes has no `open_webview` row; parsing the empty text would then fail
    // the test.
    return std::string();
  };
  const struct {
    const char* name;
    std::string args;
    // Only the start of the reason, so a long list of accepted names need not be repeated here.
    const char* reason;
  } cases[] = {
      {"send_trace", R"({"msg":"m","clientEvent":null})", "invalid type: null, expected"},
      {"send_trace", R"({"msg":"m","clientEvent":"ClientInfo"})", "unknown variant `ClientInfo`, expected one of"},
      {"send_warn", R"({"msg":"m","clientEvent":20003})", "invalid value: integer `20003`, expected"},
      {"send_error", R"({"msg":"m","clientEvent":true})", "invalid type: boolean `true`, expected"},
      {"update_display_mode", R"({"label":"tool","displayMode":"splitscreen"})",
       "unknown variant `splitscreen`, expected `FullScreen` or `SplitScreen`"},
      {"update_display_mode", R"({"label":"tool","displayMode":1})",
       "invalid type: integer `1`, expected `FullScreen` or `SplitScreen`"},
      {"open_webview", R"({"onEvent":"__CHANNEL__:1","payload":{"label":"tool"}})", "missing field `url`"},
      {"open_webview", R"({"onEvent":"__CHANNEL__:1","payload":[]})",
       "invalid length 0, expected struct OpenWebviewRequest with 7 elements"},
      {"open_webview", R"({"onEvent":"__CHANNEL__:1","payload":"tool"})",
       "invalid type: string \"tool\", expected struct OpenWebviewRequest"},
      {"open_webview", open_with("navigationRestriction", 1),
       "invalid type: integer `1`, expected one of `SinglePage`, `Domain`, `CloudDocument`"},
      {"open_webview", open_with("top", 80.0), "invalid type: floating point `80.0`, expected u32"},
      {"open_webview", open_with("top", 4294967296), "invalid value: integer `4294967296`, expected u32"},
      {"open_webview", open_with("allowTextCopy", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {"save_textual_answer_stream", R"({"textualAnswer":{"examId":"42","grade":1}})", "unknown field `grade`"},
      {"save_textual_answer_stream", R"({"textualAnswer":42})", "invalid type: integer `42`, expected"},
      {"download_update", R"({"update":42,"onEvent":"__CHANNEL__:2"})",
       "invalid type: integer `42`, expected struct AuthenticatedUpdateMeta"},
      {"install_update", R"({"onEvent":"__CHANNEL__:3","installerPath":"","update":{"token":"t"}})",
       "missing field `updateMeta`"},
      {"install_update", R"({"onEvent":"__CHANNEL__:3","installerPath":"","update":{"updateMeta":null,"token":"t"}})",
       "invalid type: null, expected struct UpdateMeta"},
  };
  // Gives the argument that each case spoils, which the error must name. The last return serves
  // `download_update` and `install_update`; a case for a command with another argument needs its
  // own branch.
  const auto key_of = [](std::string_view name) -> std::string {
    if (name.starts_with("send_")) return "clientEvent";
    if (name == "update_display_mode") return "displayMode";
    if (name == "open_webview") return "payload";
    if (name == "save_textual_answer_stream") return "textualAnswer";
    return "update";
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.name, Json::parse(c.args));
    const std::string frame = fmt::format("error: invalid args `{}` for command `{}`: ", key_of(c.name), c.name);
    // The frame and the reason must meet without a gap, so nothing can stand between the command
    // name and the cause.
    EXPECT_TRUE(answer.starts_with(frame + c.reason)) << c.args << "\n" << answer;
    // The arguments arrive as parsed values, so an error must not point to a position in some JSON
    // text.
    EXPECT_EQ(answer.find(" at line "), std::string::npos) << answer;
  }
}

TEST_F(CommandTableTest, SettingsSecretIsCreatedPrivateOnceAndGivenOnlyToTheMainPage) {
  start();
  const std::string first = call("get_settings_secret");
  ASSERT_TRUE(first.starts_with("ok: \"")) << first;
  const auto folder = home_ / "data" / app_->info().identifier;
  const auto file = folder / std::string(command::kSettingsSecretFile);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Equality, not a test for single bits: exactly 0600 passes, and any bit for group or others
  // fails. The folder is held to 0700 in the same way.
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  std::ifstream in(file);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.size(), 64u);
  // Dumping the stored text adds the JSON quotes, so the answer must be the file's 64 characters
  // and nothing else, not even a line end.
  EXPECT_EQ(first, "ok: " + Json(stored).dump());
  // A second call must read the stored secret; creating a new one would change the answer.
  EXPECT_EQ(call("get_settings_secret"), first);

  // A remote page in a web view of the main window is refused.
  auto main = app_->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(
      main->add_child({.label = "tool", .url = shell::WebviewUrl::external("https://example.org/")}, {}, {10, 10}));
  backend_->pump();
  // The same command succeeded from "main" above, so the refusal depends on the page that calls
  // and not on the secret.
  EXPECT_EQ(text(backend_->wait(backend_->invoke("tool", "get_settings_secret"))),
            "error: Command get_settings_secret not allowed from this page");
}

TEST_F(CommandTableTest, SettingsSecretThatIsNotOneIsReportedAndKept) {
  start();
  const auto folder = home_ / "data" / app_->info().identifier;
  // No call has asked for the secret yet, so the test makes the folder itself.
  std::filesystem::create_directories(folder);
  const auto file = folder / std::string(command::kSettingsSecretFile);
  // The temporary stream closes at the end of this statement, so the five characters are in the
  // file before the command reads it.
  std::ofstream(file) << "short";
  EXPECT_EQ(call("get_settings_secret"),
            fmt::format("error: Settings secret unavailable: {}: not a passphrase of 64 printable characters",
                        file.string()));
  // Reads the file again after the error, since replacing the contents with a new secret would
  // also lose what was there.
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "short");
}

// A raw bytes payload has no keys to look up. The command is still found, and the error names the
// first key it wanted.
TEST_F(CommandTableTest, BytesPayloadHasNoArguments) {
  start();
  EXPECT_EQ(call("set_server_uri", shell::Bytes{1, 2, 3}),
            "error: invalid args `region` for command `set_server_uri`: command set_server_uri expected a value for "
            "key region but the IPC call used a bytes payload");
}

TEST_F(CommandTableTest, SetServerUriSwitchesTheRegionAfterAnswering) {
  start();
  // The answer does not wait for the switch, so the region cannot be checked straight after this
  // line and is polled below.
  EXPECT_EQ(call("set_server_uri", Json{{"region", "Staging"}}), "ok: null");
  const auto manager = state().network_manager;
  EXPECT_TRUE(backend_->pump_until([&] {
    // The handle is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    return runtime_.block_on([](grpc_client::ManagerHandle m) -> asio::awaitable<bool> {
      // Held for one check only and released when the coroutine ends, so that other users of the
      // manager get their turn between polls.
      auto locked = co_await m->lock();
      co_return locked->region() == grpc_client::Region::Staging;
    }(manager));
  }));
}

TEST_F(CommandTableTest, DropGuardsFlushesEveryWriterOnceAndEmptiesTheList) {
  start();
  // Guards `written`, because the writer may call the sink on a thread other than the test's.
  std::mutex mutex;
  std::string written;
  auto [writer, guard] = tracing::NonBlockingWriter::create(
      [&](std::string_view lines) {
        std::lock_guard lock(mutex);
        written += lines;
        // A default-built expected holds success, which tells the writer that the lines were
        // taken.
        return std::expected<void, tracing::Unwritten>();
      },
      16);
  // Queued before the command runs, so only the flush done by dropping the guard makes sure it has
  // arrived.
  ASSERT_TRUE(writer.write("last line\n"));
  (*state().log_guards)->guards.push_back(std::move(guard));

  EXPECT_EQ(call("drop_guards"), "ok: null");
  {
    std::lock_guard lock(mutex);
    // No waiting is needed: the flush is over by the time the command has answered. Comparing the
    // whole text also rules out a line written twice.
    EXPECT_EQ(written, "last line\n");
  }
  // The writer outlives its guard but takes no more lines, and reports that by returning false.
  EXPECT_FALSE(writer.write("after\n"));
  // With the guards already gone, a second call has nothing to flush and must still succeed.
  EXPECT_EQ(call("drop_guards"), "ok: null");
  ASSERT_TRUE(state().log_guards);
  // The list itself stays in the state and is only emptied, so guards could still be added to it
  // later.
  EXPECT_TRUE((*state().log_guards)->guards.empty());
}

}  // namespace
}  // namespace vk::app::testing
