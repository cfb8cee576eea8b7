// The log pipeline as start-up installs it, in a process of its own: the process-wide
// subscriber can be installed only once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "service/logger/metadata.h"
#include "shell/paths.h"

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

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class LoggerPipelineTest : public AppFixture {};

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

}  // namespace
}  // namespace vk::app::testing
