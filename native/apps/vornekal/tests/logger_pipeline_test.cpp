// The log pipeline as start-up installs it, in a process of its own: the process-wide
// subscriber can be installed only once per application, so each test installs it afresh.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "context/configuration.h"
#include "disk_fixture.h"
#include "fake_backend/fake_backend.h"
#include "io-plugin/endpoint_monitor/external_disk_monitor.h"
#include "protocol-client/methods.h"
#include "service/logger/batch_stream.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "service/logger/metadata.h"
#include "shell/paths.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::app::testing {
namespace {

using shell::Json;
using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `done` comes to hold within the test's wait limit.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class LoggerPipelineTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    tracing::testing::reset_global();
  }
};

// APP_ENV is "prod" and LOG_LEVEL_FILTER unset for this suite (see CMakeLists.txt).
TEST_F(LoggerPipelineTest, ProductionWritesEntriesOfTheFrontendsEventsToTheEventLog) {
  start();
  const auto logs = shell::app_dir(app_->info(), shell::AppDir::Log).value();
  const auto file = logs / "event-log";
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(service::logger::get_metadata_text(service::logger::MetadataKey::qz_version), app_->info().version);

  ASSERT_EQ(call("insert_metadata", Json{{"key", "os_type"}, {"value", "macos"}}), "ok: null");
  ASSERT_EQ(call("insert_metadata", Json{{"key", "exam_id"}, {"value", "1234"}}), "ok: null");
  EXPECT_EQ(call("insert_metadata", Json{{"key", "Exam_Id"}, {"value", "1"}}), "error: invalid metadata key");
  ASSERT_EQ(call("send_info", Json{{"msg", "only a message"}}), "ok: null");
  ASSERT_EQ(call("send_warn", Json{{"msg", "lockdown"}, {"clientEvent", "CLIENT_EVENT_LOCKDOWN_WARNING"}}), "ok: null");
  ASSERT_EQ(call("send_error", Json{{"msg", "by code"}, {"clientEvent", 20001}}), "ok: null");
  ASSERT_EQ(call("send_debug", Json{{"msg", "below the level"}, {"clientEvent", nullptr}}), "ok: null");
  EXPECT_THAT(call("send_trace", Json{{"msg", "no event"}}), HasSubstr("missing required key clientEvent"));
  EXPECT_THAT(call("send_info", Json{{"msg", "m"}, {"clientEvent", "CLIENT_INFO"}}),
              HasSubstr("invalid args `clientEvent`"));
  ASSERT_EQ(call("clear_metadata"), "ok: null");
  ASSERT_EQ(call("send_info", Json{{"msg", "after the clear"}}), "ok: null");
  ASSERT_EQ(call("drop_guards"), "ok: null");
  ASSERT_EQ(call("send_info", Json{{"msg", "after the guards"}}), "ok: null");
  ASSERT_EQ(call("drop_guards"), "ok: null");

  std::vector<std::string> frontend;
  for (const auto& line : lines_of(file))
    if (line.find("message=") != std::string::npos && line.find("client_event=") != std::string::npos)
      frontend.push_back(line);
  ASSERT_EQ(frontend.size(), 4u) << "three levels that pass and the one after the clear";
  EXPECT_THAT(frontend[0], HasSubstr(R"("examId":"1234")"));
  EXPECT_THAT(frontend[0],
              HasSubstr(R"("event":0,"message":"client_event=\"Unspecified\" message=\"only a message\"")"));
  EXPECT_THAT(frontend[0], HasSubstr(R"("clientType":2,"userAgent":"vornekal-macos-)"));
  EXPECT_THAT(frontend[1], HasSubstr(R"("event":30001)"));
  EXPECT_THAT(frontend[2], HasSubstr(R"("event":20001)"));
  EXPECT_THAT(frontend[3], HasSubstr(R"("examId":"0")"));
  EXPECT_THAT(frontend[3], HasSubstr(R"("clientVersion":"")"));
  for (const auto& line : frontend) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("below the level")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("after the guards")));
  }
}

// ---- texts that are not UTF-8, from the log call to the backend --------------------------------

constexpr std::string_view kTarget = "app_lib::tests::logger_pipeline";
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

class LoggerUploadTest : public LoggerPipelineTest {
 protected:
  void SetUp() override {
    LoggerPipelineTest::SetUp();
    auto started = fake_backend::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    backend->point_environment_here();
  }

  // The messages of every entry the backend has received, in the order they were sent.
  std::vector<std::string> uploaded() const {
    std::vector<std::string> messages;
    for (const auto& call : backend->calls(protocol::kStreamClientLogPath))
      for (const auto& request : call.decoded<protocol::StreamClientLogRequest>())
        messages.push_back(request.entry().message());
    return messages;
  }

  std::unique_ptr<fake_backend::FakeBackend> backend;
};

// A message and fields holding bytes that are not UTF-8 (two stray bytes, a lone Latin-1 byte, a
// four-byte character cut short) reach the backend with U+FFFD in their place; the lines around
// them, and the lines of later uploads, arrive too. A line an earlier run left cut short by a
// crash costs that line alone, not the first line of this run.
TEST_F(LoggerUploadTest, BadBytesArriveAsReplacementCharactersAndNoLineIsLost) {
  const auto logs =
      shell::app_dir(shell::AppInfo{.identifier = std::string(context::build::identifier)}, shell::AppDir::Log).value();
  ASSERT_TRUE(shell::ensure_private_dir(logs));
  const std::string cut = std::string(R"({"message":"cut in caf)") + "\xC3";  // "é" cut after its first byte
  test_files::write_file(logs / "event-log", cut);
  start();
  VK_INFO(kTarget, "before");
  ASSERT_TRUE(eventually([&] { return test_files::read_file(logs / "event-log").contains("before"); }))
      << "waited for the first line to be written";
  EXPECT_EQ(lines_of(logs / "event-log").at(0), cut) << "the line cut short ends before this run's lines";
  VK_INFO(kTarget, "stray \xFF\xFE", tracing::field("path", "/media/caf\xE9.qze"));
  VK_WARN(kTarget, "cut \xF0\x9F\x98", tracing::debug_field("cause", "lone \xE9"));
  VK_INFO(kTarget, "after");
  ASSERT_EQ(call("stream_logs"), "ok: null");
  VK_INFO(kTarget, "later");
  ASSERT_EQ(call("stream_logs"), "ok: null");

  const auto messages = uploaded();
  for (const auto& message : {
           std::string(R"(message="before")"),
           "message=\"stray " + kReplacement + kReplacement + "\" path=\"/media/caf" + kReplacement + ".qze\"",
           "cause=\"lone " + kReplacement + "\" message=\"cut " + kReplacement + "\"",
           std::string(R"(message="after")"),
           std::string(R"(message="later")"),
       })
    EXPECT_THAT(messages, ::testing::Contains(message));
  for (const auto& message : messages) EXPECT_THAT(message, ::testing::Not(HasSubstr("cut in caf")));
}

// A message of 5 MiB from the page (the answer view logs a whole answer's HTML on every change):
// its line holds the message clipped, the backend takes it, and the lines after it go too.
TEST_F(LoggerUploadTest, APageMessageOverTheClipArrivesClippedAndLaterLinesToo) {
  start();
  const std::string huge(5 << 20, 'x');
  ASSERT_EQ(call("send_info", Json{{"msg", huge}}), "ok: null");
  VK_INFO(kTarget, "after");
  ASSERT_EQ(call("stream_logs"), "ok: null");
  VK_INFO(kTarget, "later");
  ASSERT_EQ(call("stream_logs"), "ok: null");

  const std::string opening = "client_event=\"Unspecified\" message=\"";
  const std::string clipped = opening + huge.substr(0, service::logger::kMaxMessageBytes - opening.size()) +
                              fmt::format("… ({} bytes)", opening.size() + huge.size() + 1);
  const auto messages = uploaded();
  EXPECT_THAT(messages, ::testing::Contains(clipped));
  EXPECT_THAT(messages, ::testing::Contains(R"(message="after")"));
  EXPECT_THAT(messages, ::testing::Contains(R"(message="later")"));
}

// A line over what a backend takes, in the file an earlier run left unsent (an older version did
// not clip its lines): it is left out with a line that says so, the lines around it arrive, and so
// do later uploads. The largest line the upload sends is one the backend takes.
TEST_F(LoggerUploadTest, ALineOverTheLimitLeftByAnEarlierRunCostsOnlyItself) {
  const auto logs =
      shell::app_dir(shell::AppInfo{.identifier = std::string(context::build::identifier)}, shell::AppDir::Log).value();
  ASSERT_TRUE(shell::ensure_private_dir(logs));
  const auto line = [](std::string message) {
    protocol::ClientLogEntry entry;
    entry.set_message(std::move(message));
    std::string text;
    service::logger::append_entry_line(text, entry);
    return text;
  };
  // The largest entry the upload sends: its request, before it has its number, kIndexBytes short
  // of the largest message a backend takes.
  protocol::StreamClientLogRequest largest;
  largest.mutable_entry()->set_message(std::string(service::logger::kMaxRequestBytes, 'y'));
  const std::size_t overhead = largest.ByteSizeLong() - service::logger::kMaxRequestBytes;
  const std::string largest_message(service::logger::kMaxRequestBytes - service::logger::kIndexBytes - overhead, 'y');
  test_files::write_file(logs / "event-log.sending", line("leftover 0") + line(std::string(5 << 20, 'x')) +
                                                         line(largest_message) + line("leftover 1"));
  start();
  VK_INFO(kTarget, "current");
  ASSERT_EQ(call("stream_logs"), "ok: null");
  EXPECT_FALSE(std::filesystem::exists(logs / "event-log.sending"));
  VK_INFO(kTarget, "later");
  ASSERT_EQ(call("stream_logs"), "ok: null");

  const auto messages = uploaded();
  for (const auto& message :
       {std::string("leftover 0"), std::string("leftover 1"), std::string(R"(message="current")"),
        std::string(R"(message="later")"),
        std::string(R"(message="Left out 1 log entries larger than the 4194304 bytes a backend takes")")})
    EXPECT_THAT(messages, ::testing::Contains(message));
  EXPECT_EQ(std::ranges::count(messages, largest_message), 1) << "the largest entry did not arrive";
  EXPECT_EQ(std::ranges::count_if(messages, [](const auto& message) { return message.contains("xxxx"); }), 0);
}

// The application on fixture disks, with a record of the disks it announces. The monitor's clock
// never moves: the first look at the disks is the only one.
class DiskWalkUploadTest : public LoggerUploadTest {
 protected:
  void SetUp() override {
    LoggerUploadTest::SetUp();
    io_ = {.disks = disks_.reader(), .clock = &disk_clock_};
  }

  // The id of the one disk announced after the monitor starts.
  std::string start_monitoring() {
    app_->listen(std::string(io_plugin::kAvailableDisksEvent), [this](std::uint32_t, const Json& payload) {
      std::lock_guard lock(mutex_);
      available_ = payload;
    });
    EXPECT_EQ(call("plugin:io|start_endpoint_monitoring"), "ok: null");
    const bool announced = eventually([&] {
      std::lock_guard lock(mutex_);
      return available_.has_value();
    });
    std::lock_guard lock(mutex_);
    if (!announced || available_->size() != 1) {
      ADD_FAILURE() << "waited for one disk to be announced: " << (announced ? available_->dump() : "none");
      return "";
    }
    return available_->begin().key();
  }

  io_plugin::testing::Disks disks_;
  runtime::ManualClock disk_clock_;
  std::mutex mutex_;
  std::optional<Json> available_;
};

// The disk walk logs each path it finds; a file name in Latin-1 on a USB disk reaches the backend
// with U+FFFD, and the lines around it arrive too.
TEST_F(DiskWalkUploadTest, ALatinOneFileNameOnAUsbDiskReachesTheBackend) {
  const auto stick = disks_.plug("USB");
  io_plugin::testing::write_text(stick / "caf\xE9.qze", "{}");
  start();
  const std::string id = start_monitoring();
  ASSERT_FALSE(id.empty());
  VK_INFO(kTarget, "before the walk");
  EXPECT_THAT(call("plugin:io|read_to_base64", Json{{"ids", {id}}, {"pattern", "qze$"}}),
              HasSubstr("caf" + kReplacement + ".qze"));
  VK_INFO(kTarget, "after the walk");
  ASSERT_EQ(call("stream_logs"), "ok: null");
  EXPECT_EQ(call("plugin:io|stop_endpoint_monitoring"), "ok: null");

  const auto messages = uploaded();
  for (const auto& message : {std::string(R"(message="before the walk")"),
                              "message=\"file found\" path=\"" + stick.string() + "/caf" + kReplacement + ".qze\"",
                              std::string(R"(message="after the walk")")})
    EXPECT_THAT(messages, ::testing::Contains(message));
}

}  // namespace
}  // namespace vk::app::testing
