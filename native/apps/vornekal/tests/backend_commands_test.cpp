#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "fake_backend/fake_backend.h"
#include "protocol-client/json_codec.h"
#include "protocol-client/methods.h"
#include "tracing/testing.h"

namespace vk::app::testing {
namespace {

using fake_backend::FakeBackend;
using fake_backend::Reply;
using shell::Json;

const std::string kUnavailable =
    R"(status: Unavailable, message: "down", details: [], metadata: MetadataMap { headers: {} })";

// The application started against the in-process test backend.
class BackendCommands : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto started = FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    backend->point_environment_here();
    start();
  }

  // Answer saving's back-offs on a manual clock that a helper thread moves whenever the query
  // sleeps, by more than the longest wait it can draw.
  void drive_backoffs() {
    runtime_.block_on([](grpc_client::ManagerHandle shared, runtime::ManualClock* clock) -> asio::awaitable<void> {
      auto manager = co_await shared->lock();
      manager->set_timing({clock, [] { return 0.0; }});
    }(state().network_manager, &clock));
    driver = std::thread([this] {
      while (!stop) {
        if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(300));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  void TearDown() override {
    stop = true;
    if (driver.joinable()) driver.join();
    AppFixture::TearDown();
  }

  std::string save(const std::string& answer_json) {
    return call("save_textual_answer_stream", Json{{"textualAnswer", Json::parse(answer_json)}});
  }

  std::unique_ptr<FakeBackend> backend;
  runtime::ManualClock clock;
  std::atomic<bool> stop{false};
  std::thread driver;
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
    bool logged = false;
    for (const auto& event : capture.events())
      if (event.target == "app_lib::command::app" && event.field("string_to_hash"))
        logged = event.field("string_to_hash")->ends_with(fmt::format("-{}-{}\"", cases[i].exam_id, cases[i].email));
    EXPECT_TRUE(logged);
  }
}

TEST_F(BackendCommands, TheVersionCheckAnswersTheStatusText) {
  ASSERT_EQ(call("set_access_token", Json{{"token", "t"}}), "ok: true");
  backend->script(protocol::kCheckDeprecationPath, {Reply::status(grpc::StatusCode::NOT_FOUND, "no \"exam\"")});
  EXPECT_EQ(call("check_version_deprecation", Json{{"examId", 1}, {"studentEmail", "a@b.c"}}),
            R"(error: status: NotFound, message: "no \"exam\"", details: [], metadata: MetadataMap { headers: {} })");
  EXPECT_EQ(backend->calls(protocol::kCheckDeprecationPath).size(), 1U);
}

TEST_F(BackendCommands, AnswerSavingAnswersAsItsTableSays) {
  const std::string answer =
      R"({"examId":"5","studentId":"6","answer":{"questionId":"7","answerBlocks":[{"blockId":1,"type":1,"body":"<p>x</p>","wordCount":1}],"version":2}})";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string answer;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"saved", {}, "ok: true", 1},
      {"refused", {Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no")},
       R"(error: Failed to save textual answer: status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })",
       1},
      {"unauthenticated is not an authentication error", {Reply::status(grpc::StatusCode::UNAUTHENTICATED, "who")},
       R"(error: Failed to save textual answer: status: Unauthenticated, message: "who", details: [], metadata: MetadataMap { headers: {} })",
       1},
      {"unavailable throughout", std::vector<Reply>(16, Reply::status(grpc::StatusCode::UNAVAILABLE, "down")),
       "error: Failed to save textual answer after 2 attempts: " + kUnavailable, 16},
      {"the second attempt saves", std::vector<Reply>(8, Reply::status(grpc::StatusCode::UNAVAILABLE, "down")),
       "ok: true", 9},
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
  EXPECT_TRUE(save(R"({"examId":"5","bogus":1})").starts_with(
      "error: invalid args `textualAnswer` for command `save_textual_answer_stream`: "));
  EXPECT_TRUE(backend->calls(protocol::kSaveTextualAnswerPath).empty());
}

}  // namespace
}  // namespace vk::app::testing
