#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "backend_app_fixture.h"
#include "command/app.h"
#include "command/logger.h"
#include "context/configuration.h"
#include "fake_backend/relay.h"
#include "program_home.h"
#include "protocol-client/json_codec.h"
#include "protocol-client/methods.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "service/logger/logger_service.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::app::testing {
namespace {

using fake_backend::FakeBackend;
using fake_backend::Reply;
using shell::Json;

// Whether `done` comes to hold within the test's wait limit.
bool eventually(const std::function<bool()>& done) { return testing::eventually(done, test_files::wait_limit()); }

const std::string kUnavailable =
    R"(status: Unavailable, message: "down", details: [], metadata: MetadataMap { headers: {} })";
const std::string kAnswer =
    R"({"examId":"5","studentId":"6","answer":{"questionId":"7","answerBlocks":[{"blockId":1,"type":1,"body":"<p>x</p>","wordCount":1}],"version":2}})";

// The failure text of a save that ended with this status after its one attempt.
std::string failed_once(std::string_view status) {
  return fmt::format("error: Failed to save textual answer: {}, details: [], metadata: MetadataMap {{ headers: {{}} }}",
                     status);
}

class BackendCommands : public BackendAppFixture {
 protected:
  std::string save(const std::string& answer_json) {
    return call("save_textual_answer_stream", Json{{"textualAnswer", Json::parse(answer_json)}});
  }
};

TEST_F(BackendCommands, TheVersionCheckSendsTheSaltedDigest) {
  struct Case {
    std::int64_t exam_id;
    std::string email;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {42, "a@b.c", "e1d2cb31656019ff6186cd04f4d575aedbd5d1be5276706a58b7776375424230"},
      {0, "", "5db1bf9601384d8999c928930797ec588c1f0ae82c157505176d9d0325a737ae"},
      {-7, "X@Y.z", "e04ad2ca14bb90a9694443142acef25adce3688ece757a57de77713576a3efb8"},
  };
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  protocol::CheckDeprecationResponse deprecated;
  deprecated.set_is_deprecated(true);
  backend->script(protocol::kCheckDeprecationPath, {Reply::with(deprecated)});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tracing::testing::ScopedCapture capture;
    EXPECT_EQ(call("check_version_deprecation", Json{{"examId", cases[i].exam_id}, {"studentEmail", cases[i].email}}),
              i == 0 ? "ok: true" : "ok: false");
    const auto sent = backend->calls(protocol::kCheckDeprecationPath).at(i);
    const auto request = sent.decoded<protocol::CheckDeprecationRequest>().at(0);
    EXPECT_EQ(request.exam_id(), cases[i].exam_id);
    EXPECT_EQ(request.student_email(), cases[i].email);
    EXPECT_EQ(request.hash(), cases[i].digest);
    EXPECT_EQ(sent.metadata.find("authorization")->second, "Bearer t");
    // The salted text is logged by its length alone: neither the salt nor the e-mail reaches the log.
    const std::string salted = command::deprecation_salted_text(cases[i].exam_id, cases[i].email);
    std::vector<std::string> logged;
    for (const auto& event : capture.events()) {
      if (event.target == "app_lib::command::app" && event.field("string_to_hash"))
        logged.push_back(*event.field("string_to_hash"));
      std::string text = event.message;
      for (const auto& field : event.fields) text += " " + field.value;
      for (const auto& span : event.spans)
        for (const auto& field : span.fields) text += " " + field.value;
      EXPECT_EQ(text.find(context::build::deprecation_salt), std::string::npos) << text;
      if (!cases[i].email.empty()) {
        EXPECT_EQ(text.find(cases[i].email), std::string::npos) << text;
      }
    }
    EXPECT_EQ(logged, std::vector<std::string>{fmt::format("<redacted, {} bytes>", salted.size())});
  }
}

TEST_F(BackendCommands, TheVersionCheckAnswersTheStatusText) {
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  backend->script(protocol::kCheckDeprecationPath, {Reply::status(grpc::StatusCode::NOT_FOUND, "no \"exam\"")});
  EXPECT_EQ(call("check_version_deprecation", Json{{"examId", 1}, {"studentEmail", "a@b.c"}}),
            R"(error: status: NotFound, message: "no \"exam\"", details: [], metadata: MetadataMap { headers: {} })");
  EXPECT_EQ(backend->calls(protocol::kCheckDeprecationPath).size(), 1U);
}

// Only a connection-class status (UNAVAILABLE, or "transport error" in the message) earns the
// second attempt. A save whose reply did not come within the request deadline ends CANCELLED
// "Timeout expired" and is not repeated here: the backend may well hold the answer, and the page
// keeps it marked unsaved and sends it again on its next round, which the backend takes twice
// without harm.
TEST_F(BackendCommands, AnswerSavingAnswersAsItsTableSays) {
  const std::string& answer = kAnswer;
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string answer;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"saved", {}, "ok: true", 1},
      {"refused",
       {Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no")},
       R"(error: Failed to save textual answer: status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })",
       1},
      {"unauthenticated is not an authentication error",
       {Reply::status(grpc::StatusCode::UNAUTHENTICATED, "who")},
       R"(error: Failed to save textual answer: status: Unauthenticated, message: "who", details: [], metadata: MetadataMap { headers: {} })",
       1},
      {"unavailable throughout", std::vector<Reply>(16, Reply::status(grpc::StatusCode::UNAVAILABLE, "down")),
       "error: Failed to save textual answer after 2 attempts: " + kUnavailable, 16},
      {"the second attempt saves", std::vector<Reply>(8, Reply::status(grpc::StatusCode::UNAVAILABLE, "down")),
       "ok: true", 9},
      {"a transport error under another code",
       std::vector<Reply>(16, Reply::status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error")),
       R"(error: Failed to save textual answer after 2 attempts: status: Unknown, message: "Service was not ready: transport error", details: [], metadata: MetadataMap { headers: {} })",
       16},
      {"the reply lost past the deadline",
       {Reply::status(grpc::StatusCode::CANCELLED, "Timeout expired")},
       failed_once(R"(status: Cancelled, message: "Timeout expired")"),
       1},
      {"aborted",
       {Reply::status(grpc::StatusCode::ABORTED, "conflict")},
       failed_once(R"(status: Aborted, message: "conflict")"),
       1},
  };
  EXPECT_EQ(save(answer), "error: Authentication failed: Client not authenticated");
  EXPECT_TRUE(backend->calls(protocol::kSaveTextualAnswerPath).empty());

  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  drive_backoffs();
  const auto expected = protocol::parse_json<protocol::SaveTextualAnswerRequest>(answer);
  ASSERT_TRUE(expected);
  std::size_t before = 0;
  for (const auto& c : cases) {
    backend->script(protocol::kSaveTextualAnswerPath, c.replies);
    EXPECT_EQ(save(answer), c.answer) << c.name;
    const auto calls = backend->calls(protocol::kSaveTextualAnswerPath);
    ASSERT_EQ(calls.size() - before, c.calls) << c.name;
    for (std::size_t i = before; i < calls.size(); ++i) {
      ASSERT_EQ(calls[i].messages.size(), 1U);  // one message on each attempt's own stream
      EXPECT_EQ(calls[i].decoded<protocol::SaveTextualAnswerRequest>().at(0).SerializeAsString(),
                expected->SerializeAsString());
    }
    before = calls.size();
  }
}

TEST_F(BackendCommands, AnAnswerThatIsNotARecordIsRefusedUnsent) {
  EXPECT_TRUE(save(R"({"examId":"5","bogus":1})")
                  .starts_with("error: invalid args `textualAnswer` for command `save_textual_answer_stream`: "));
  EXPECT_TRUE(backend->calls(protocol::kSaveTextualAnswerPath).empty());
}

// The textual answer exactly as the web frontend sends it (the shared contract in testdata/, which
// the frontend's tests check its own records against) passes the strict reader and reaches the
// backend with every field.
TEST_F(BackendCommands, TheFrontendsTextualAnswerReachesTheBackendWhole) {
  const char* dir = std::getenv("VK_TESTDATA_DIR");
  std::ifstream in(std::filesystem::path(dir ? dir : "testdata") / "answer-contract" / "textual-answer.json");
  std::stringstream contract;
  contract << in.rdbuf();
  ASSERT_FALSE(contract.str().empty()) << "the answer contract file is missing";
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  ASSERT_EQ(save(contract.str()), "ok: true");

  const auto calls = backend->calls(protocol::kSaveTextualAnswerPath);
  ASSERT_EQ(calls.size(), 1U);
  const auto request = calls[0].decoded<protocol::SaveTextualAnswerRequest>().at(0);
  EXPECT_EQ(request.exam_id(), 9007199254740993);  // past 2^53: ids travel as decimal texts
  EXPECT_EQ(request.student_id(), 7);
  const auto& answer = request.answer();
  EXPECT_EQ(answer.question_id(), 11);
  EXPECT_EQ(answer.version(), 3);
  EXPECT_EQ(answer.updated_at().seconds(), 1767607200);
  struct Block {
    int id;
    int type;
    std::string body_start;
    int words;
  };
  const std::vector<Block> blocks = {{0, 1, "<p>Cells divide <math-field", 2}, {1, 3, "<svg xmlns=", 0}};
  ASSERT_EQ(answer.answer_blocks_size(), static_cast<int>(blocks.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& sent = answer.answer_blocks(static_cast<int>(i));
    EXPECT_EQ(sent.block_id(), blocks[i].id) << i;
    EXPECT_EQ(static_cast<int>(sent.type()), blocks[i].type) << i;
    EXPECT_TRUE(sent.body().starts_with(blocks[i].body_start)) << sent.body();
    EXPECT_EQ(sent.word_count(), blocks[i].words) << i;
  }
}

// The event log as the upload finds it: `count` entries written the way the event-log layer
// writes them, "entry <line>", or "bad <line>" for the lines in `bad`.
void write_event_log(std::size_t count, const std::set<std::size_t>& bad = {}) {
  const auto dir = service::app_log_dir();
  ASSERT_TRUE(dir);
  std::ofstream out(*dir / "event-log", std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i) {
    protocol::ClientLogEntry entry;
    entry.set_message((bad.contains(i) ? "bad " : "entry ") + std::to_string(i));
    std::string line;
    service::logger::append_entry_line(line, entry);
    out << line;
  }
}

std::vector<protocol::ClientLogEntry> uploaded_entries(const FakeBackend& backend) {
  std::vector<protocol::ClientLogEntry> entries;
  for (const auto& call : backend.calls(protocol::kStreamClientLogPath))
    for (const auto& request : call.decoded<protocol::StreamClientLogRequest>()) entries.push_back(request.entry());
  return entries;
}

TEST_F(BackendCommands, TheLogUploadStreamsEachBatchOfTwoHundredOnItsOwnCall) {
  for (std::size_t lines : {200, 201, 450}) {
    const auto before = backend->calls(protocol::kStreamClientLogPath).size();
    write_event_log(lines);
    ASSERT_EQ(call("stream_logs"), "ok: null") << lines;
    const auto calls = backend->calls(protocol::kStreamClientLogPath);
    std::multiset<std::size_t> sizes;
    for (std::size_t i = before; i < calls.size(); ++i) sizes.insert(calls[i].messages.size());
    const std::multiset<std::size_t> expected = lines == 200   ? std::multiset<std::size_t>{200}
                                                : lines == 201 ? std::multiset<std::size_t>{200, 1}
                                                               : std::multiset<std::size_t>{200, 200, 50};
    EXPECT_EQ(sizes, expected) << lines;
  }
  // Every entry went once, each with its own number of the process-wide sequence.
  std::set<std::int64_t> indexes;
  for (const auto& entry : uploaded_entries(*backend)) indexes.insert(entry.index());
  EXPECT_EQ(indexes.size(), 851u);
  EXPECT_EQ(*indexes.rbegin() - *indexes.begin(), 850);
}

TEST_F(BackendCommands, AFailedBatchFailsTheUploadAndKeepsTheLog) {
  write_event_log(450);
  // A status the upload does not retry fails its batch at once.
  backend->script(protocol::kStreamClientLogPath, {Reply::with(protocol::StreamClientLogResponse()),
                                                   Reply::status(grpc::StatusCode::INTERNAL, "broken"),
                                                   Reply::with(protocol::StreamClientLogResponse())});
  EXPECT_EQ(call("stream_logs"), "error: Failed to batch stream logs");
  const auto kept = *service::app_log_dir() / "event-log.sending";
  ASSERT_TRUE(std::filesystem::exists(kept));
  ASSERT_EQ(call("stream_logs"), "ok: null") << "the kept log goes with the next upload";
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(backend->calls(protocol::kStreamClientLogPath).size(), 6u);
}

// A line that is not UTF-8 (written by an older version) and a last line cut in the middle of a
// character (by a crash in the middle of a write), in the file an earlier upload left and in the
// current log: each costs its own line; every other line goes, and so do later uploads.
TEST_F(BackendCommands, LinesThatAreNotUtf8CostOnlyThemselves) {
  const auto dir = *service::app_log_dir();
  const auto line = [](const std::string& message) {
    protocol::ClientLogEntry entry;
    entry.set_message(message);
    std::string text;
    service::logger::append_entry_line(text, entry);
    return text;
  };
  const auto damaged_log = [&](const std::string& name) {
    std::string bad = line(name + " bad");
    bad.replace(bad.find(" bad"), 4, " \xFF\xFE\xE9");
    const std::string whole = line(name + " caf\xC3\xA9");
    const std::string cut = whole.substr(0, whole.find("\xC3") + 1);
    return line(name + " 0") + bad + line(name + " 1") + cut;
  };
  std::ofstream(dir / "event-log.sending", std::ios::binary) << damaged_log("leftover");
  std::ofstream(dir / "event-log", std::ios::binary) << damaged_log("current");
  ASSERT_EQ(call("stream_logs"), "ok: null");
  EXPECT_FALSE(std::filesystem::exists(dir / "event-log.sending"));
  std::ofstream(dir / "event-log", std::ios::binary) << line("later");
  ASSERT_EQ(call("stream_logs"), "ok: null");

  std::vector<std::string> messages;
  for (const auto& entry : uploaded_entries(*backend)) messages.push_back(entry.message());
  EXPECT_EQ(messages, (std::vector<std::string>{"leftover 0", "leftover 1", "current 0", "current 1", "later"}));
}

// A backend that refuses, with `reply`, every call that holds a "bad" entry.
FakeBackend::Rule refusing_bad_entries(Reply reply) {
  return [reply](const fake_backend::Call& call) -> std::optional<Reply> {
    for (const auto& request : call.decoded<protocol::StreamClientLogRequest>())
      if (request.entry().message().starts_with("bad ")) return reply;
    return std::nullopt;
  };
}

// What the backend took of the log-stream calls from the `first` on: the entries of the calls it
// did not refuse.
std::multiset<std::string> accepted_messages(const FakeBackend& backend, std::size_t first) {
  std::multiset<std::string> messages;
  const auto calls = backend.calls(protocol::kStreamClientLogPath);
  for (std::size_t i = first; i < calls.size(); ++i) {
    const auto requests = calls[i].decoded<protocol::StreamClientLogRequest>();
    if (std::ranges::none_of(requests, [](const auto& r) { return r.entry().message().starts_with("bad "); }))
      for (const auto& request : requests) messages.insert(request.entry().message());
  }
  return messages;
}

// A backend that refuses any call holding a bad entry, for good (an invalid argument, a message
// over its size limit): the upload sends each refused batch again in halves, down to single
// entries, so that exactly the bad entries are lost, named by their indexes in one line for each
// batch that held them, at two calls per halving of a batch of 200 (2 ceil(log2 200) = 16) each.
TEST_F(BackendCommands, ABatchRefusedForWhatItHoldsLosesOnlyTheEntriesTheBackendRefuses) {
  constexpr std::size_t kLines = 1000;
  constexpr std::size_t kCallsPerRefusedEntry = 16;
  const std::string invalid =
      R"(status: InvalidArgument, message: "invalid entry", details: [], metadata: MetadataMap { headers: {} })";
  const std::string too_large =
      R"x(status: ResourceExhausted, message: "Received message larger than max (5242880 vs. 4194304)", details: [], metadata: MetadataMap { headers: {} })x";
  struct Case {
    std::set<std::size_t> bad;
    Reply refusal;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{500},
       Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "invalid entry"),
       {"Dropped 1 of the 200 entries of batch 3 (index 500), which the backend refused: " + invalid}},
      {{10, 11, 150},
       Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5242880 vs. 4194304)"),
       {"Dropped 3 of the 200 entries of batch 1 (index 10-11, 150), which the backend refused: " + too_large}},
      {{0, 399, 400, 777, 999},
       Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "invalid entry"),
       {"Dropped 1 of the 200 entries of batch 1 (index 0), which the backend refused: " + invalid,
        "Dropped 1 of the 200 entries of batch 2 (index 399), which the backend refused: " + invalid,
        "Dropped 1 of the 200 entries of batch 3 (index 400), which the backend refused: " + invalid,
        "Dropped 1 of the 200 entries of batch 4 (index 777), which the backend refused: " + invalid,
        "Dropped 1 of the 200 entries of batch 5 (index 999), which the backend refused: " + invalid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings.front());
    service::logger::INDEX() = 0;  // each line's index is then its line number
    const auto before = backend->calls(protocol::kStreamClientLogPath).size();
    backend->answer_by(protocol::kStreamClientLogPath, refusing_bad_entries(c.refusal));
    tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
    write_event_log(kLines, c.bad);
    ASSERT_EQ(call("stream_logs"), "ok: null");
    EXPECT_FALSE(std::filesystem::exists(*service::app_log_dir() / "event-log.sending")) << "the sent log is deleted";

    std::multiset<std::string> good;
    for (std::size_t i = 0; i < kLines; ++i)
      if (!c.bad.contains(i)) good.insert("entry " + std::to_string(i));
    EXPECT_EQ(accepted_messages(*backend, before), good) << "every good entry arrives once, no bad one";
    std::vector<std::string> warnings;
    for (const auto& event : capture.events())
      if (event.target == "app_lib::service::logger::batch_stream") warnings.push_back(event.message);
    EXPECT_EQ(warnings, c.warnings);
    const auto calls = backend->calls(protocol::kStreamClientLogPath).size() - before;
    EXPECT_LE(calls - kLines / 200, kCallsPerRefusedEntry * c.bad.size()) << calls << " calls";
  }
}

// Whether a refusal is for good decides the file's fate: an entry the backend refuses for what it
// holds is given up and the upload goes on, so the file an earlier upload left no longer stops
// every later one; a batch that failed for a reason that may pass keeps its file.
TEST_F(BackendCommands, ABatchRefusedForGoodIsGivenUpAndLaterUploadsGoOn) {
  struct Case {
    Reply reply;
    std::string answer;
    bool kept;
  };
  const Case cases[] = {
      {Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad entry"), "ok: null", false},
      {Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4195463 vs. 4194304)"),
       "ok: null", false},
      {Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED, "quota exceeded"), "error: Failed to batch stream logs",
       true},
      {Reply::status(grpc::StatusCode::UNIMPLEMENTED, ""), "error: Failed to batch stream logs", true},
  };
  const auto kept = *service::app_log_dir() / "event-log.sending";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status_message);
    tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
    write_event_log(450, {250});
    backend->answer_by(protocol::kStreamClientLogPath, refusing_bad_entries(c.reply));
    EXPECT_EQ(call("stream_logs"), c.answer);
    EXPECT_EQ(std::filesystem::exists(kept), c.kept);
    std::size_t dropped = 0;
    for (const auto& event : capture.events())
      if (event.message.starts_with("Dropped 1 of the 200 entries of batch 2 ") &&
          event.message.contains(c.reply.status_message))
        ++dropped;
    EXPECT_EQ(dropped, c.kept ? 0u : 1u);
    backend->answer_by(protocol::kStreamClientLogPath, nullptr);
    write_event_log(1);
    ASSERT_EQ(call("stream_logs"), "ok: null") << "the next upload";
    EXPECT_FALSE(std::filesystem::exists(kept));
  }
}

TEST_F(BackendCommands, AtMostEightBatchesAreInFlight) {
  write_event_log(10 * 200);
  std::vector<Reply> held(10, Reply::with(protocol::StreamClientLogResponse()).held());
  backend->script(protocol::kStreamClientLogPath, held);
  // The connectivity ping calls the backend too: count the log streams alone.
  const auto wait_for_streams = [&](std::size_t count) {
    for (int i = 0; i < 3000 && backend->calls(protocol::kStreamClientLogPath).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return backend->calls(protocol::kStreamClientLogPath).size() >= count;
  };
  const auto upload = backend_->invoke("main", "stream_logs", Json::object());
  ASSERT_TRUE(wait_for_streams(8)) << "waited for eight batches to arrive";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend->calls(protocol::kStreamClientLogPath).size(), 8u) << "a ninth batch started while eight were held";
  backend->release();
  ASSERT_TRUE(wait_for_streams(10)) << "waited for the last two batches";
  backend->release();
  EXPECT_EQ(text(backend_->wait(upload)), "ok: null");
}

// The upload takes the network manager only to take its event client: an answer saved while every
// batch of a long upload is held by the event service is answered within a second, not after the
// upload (the page gives a textual save 30 s, a held batch ends at its deadline of 30 s).
TEST_F(BackendCommands, ATextualSaveIsAnsweredWhileTheUploadIsHeld) {
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  write_event_log(11 * 200);
  backend->script(protocol::kStreamClientLogPath,
                  std::vector<Reply>(11, Reply::with(protocol::StreamClientLogResponse()).held()));
  const auto upload = backend_->invoke("main", "stream_logs", Json::object());
  ASSERT_TRUE(eventually([&] { return backend->calls(protocol::kStreamClientLogPath).size() >= 8; }))
      << "waited for eight batches to be held";
  const auto saved = backend_->invoke("main", "save_textual_answer_stream",
                                      Json{{"textualAnswer", Json::parse(kAnswer)}});
  EXPECT_EQ(text(backend_->wait(saved, test_files::wait_limit(std::chrono::seconds(1)))), "ok: true")
      << "the save was not answered within a second while the upload was held";
  backend->release();
  ASSERT_TRUE(eventually([&] { return backend->calls(protocol::kStreamClientLogPath).size() >= 11; }))
      << "waited for the last three batches";
  backend->release();
  EXPECT_EQ(text(backend_->wait(upload)), "ok: null");
}

// stream_logs answers within its limit, on the clock it is given, whatever its upload waits for:
// an event service that holds every stream, one that refuses a batch for an entry and then holds
// the halves it is sent again in, or a connection that went silent. What it could not send stays
// for the next upload.
TEST_F(BackendCommands, StreamLogsEndsWithinItsLimit) {
  auto relay = fake_backend::Relay::start(backend->port());
  ASSERT_TRUE(relay) << relay.error();
  enum class Backend { holds, holds_the_halves, silent };
  for (const Backend held : {Backend::holds, Backend::holds_the_halves, Backend::silent}) {
    const bool silent = held == Backend::silent;
    SCOPED_TRACE(silent ? "a silent connection" : held == Backend::holds ? "held streams" : "held halves");
    std::size_t held_calls = 3;
    std::set<std::size_t> bad;
    if (silent) {
      // The event client connects through the relay, which then passes nothing more.
      grpc_client::set_test_variable("EVENT_GRPC_SERVER_URI", (*relay)->uri());
      runtime_.block_on([](grpc_client::ManagerHandle shared) -> asio::awaitable<void> {
        auto manager = co_await shared->lock();
        co_await manager->re_init();
      }(state().network_manager));
      (*relay)->go_silent();
    } else if (held == Backend::holds) {
      backend->script(protocol::kStreamClientLogPath,
                      std::vector<Reply>(3, Reply::with(protocol::StreamClientLogResponse()).held()));
    } else {
      // The three batches are answered at once, the second refused for its bad entry; the two
      // halves it goes again in are held.
      bad = {250};
      held_calls = 5;
      auto refusing = refusing_bad_entries(Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "invalid entry"));
      backend->answer_by(
          protocol::kStreamClientLogPath,
          [refusing, answered = std::size_t{0}](const fake_backend::Call& call) mutable -> std::optional<Reply> {
            if (++answered > 3) return std::nullopt;
            return refusing(call).value_or(Reply::with(protocol::StreamClientLogResponse()));
          });
      backend->script(protocol::kStreamClientLogPath,
                      std::vector<Reply>(2, Reply::with(protocol::StreamClientLogResponse()).held()));
    }
    write_event_log(450, bad);
    const auto before = backend->calls(protocol::kStreamClientLogPath).size();
    runtime::ManualClock clock;
    auto upload = runtime_.spawn(command::stream_logs(clock));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; })) << "waited for the command to start its limit";
    if (!silent) {
      ASSERT_TRUE(eventually([&] {
        return backend->calls(protocol::kStreamClientLogPath).size() >= before + held_calls;
      })) << "waited for the held calls";
    }
    clock.advance(command::kStreamLogsLimit - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(upload.is_finished()) << "ended before its limit";
    clock.advance(std::chrono::milliseconds(1));
    // Well before any call of the upload reaches its own deadline.
    ASSERT_TRUE(
        testing::eventually([&] { return upload.is_finished(); }, test_files::wait_limit(std::chrono::seconds(10))))
        << "waited for the command to end at its limit";
    EXPECT_EQ(runtime_.block_on(upload.join()).value(), std::unexpected(std::string("Failed to batch stream logs")));
    if (!silent) {
      // The upload went on by itself: once its batches are answered, it has sent the file.
      backend->release();
      ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(*service::app_log_dir() / "event-log.sending"); }))
          << "waited for the upload to end";
      backend->answer_by(protocol::kStreamClientLogPath, nullptr);
    }
  }
  // The silent connection's calls end when the relay closes it.
}

// Every call the application makes gives up 30 s after it was issued: the backend sees that
// deadline on a save, the version check, a log batch and the connectivity ping.
TEST_F(BackendCommands, EveryCallCarriesTheThirtySecondRequestDeadline) {
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  ASSERT_EQ(save(kAnswer), "ok: true");
  ASSERT_EQ(call("check_version_deprecation", Json{{"examId", 1}, {"studentEmail", "a@b.c"}}), "ok: false");
  write_event_log(1);
  ASSERT_EQ(call("stream_logs"), "ok: null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend->calls(protocol::kPingPath).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the connectivity ping";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto path : {protocol::kSaveTextualAnswerPath, protocol::kCheckDeprecationPath,
                          protocol::kStreamClientLogPath, protocol::kPingPath}) {
    const auto calls = backend->calls(path);
    ASSERT_FALSE(calls.empty()) << path;
    // The backend learns the deadline as the time left when the call reached it.
    const auto left = calls.back().deadline - calls.back().arrived;
    EXPECT_LE(left, std::chrono::seconds(31)) << path;  // the wire form rounds the time left up
    EXPECT_GT(left, std::chrono::seconds(25)) << path;
  }
}

}  // namespace
}  // namespace vk::app::testing
