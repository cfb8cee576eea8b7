// The log pipeline as start-up installs it, with the log directory on a small file system that
// fills up and then gets room again. In a process of its own: the process-wide subscriber can be
// installed only once, and the file system lives in a mount namespace of the process's own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "protocol-client/json_codec.h"
#include "service/logger/layers/event_layer.h"
#include "shell/paths.h"
#include "small_tmpfs.h"
#include "tracing/tracing.h"

namespace vk::app::testing {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Enters the mount namespace before the fixture's runtime starts its threads, so they share it.
struct PrivateMounts {
  std::expected<void, std::string> entered = ::geteuid() == 0 ? vk::testing::enter_private_mount_namespace()
                                                              : std::unexpected(std::string("not running as root"));
};

class LoggerFullDiskTest : public PrivateMounts, public AppFixture {
 protected:
  void SetUp() override {
    if (!entered) GTEST_SKIP() << "a small tmpfs for the log directory needs root: " << entered.error();
    AppFixture::SetUp();
    auto mounted = vk::testing::SmallTmpfs::mount(home_ / ".local" / "state", 64 * 1024);
    ASSERT_TRUE(mounted) << mounted.error();
    disk_ = std::move(*mounted);
  }
  void TearDown() override {
    disk_.reset();  // detached at once, so the home can go
    AppFixture::TearDown();
  }

  std::unique_ptr<vk::testing::SmallTmpfs> disk_;
};

// APP_ENV is "prod" and LOG_LEVEL_FILTER "warn" for this suite (see CMakeLists.txt): the
// application's own events of other lengths stay out of the way.
TEST_F(LoggerFullDiskTest, TheLogKeepsWholeLinesAndCountsTheLostOnesOnceThereIsRoomAgain) {
  const auto filler = disk_->path() / "filler";
  std::ofstream(filler) << std::string(16 * 1024, 'f');
  ::testing::internal::CaptureStderr();
  start();
  const auto logs = shell::app_dir(app_->info(), shell::AppDir::Log).value();
  // Lines of one length, so that none fits into what the first line that did not fit left.
  for (int i = 0; i < 300; ++i) VK_WARN("vk::full_disk_test", fmt::format("line {:03} {}", i, std::string(200, 'x')));
  // The move runs on the writer's thread after every line queued before it.
  const auto moved = runtime_.block_on(service::logger::move_event_log_aside(logs));
  const auto warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved) << moved.error();

  // Whole entries only, ours in order from the first: the rest did not fit.
  std::size_t kept = 0;
  for (const auto& line : lines_of(logs / "event-log.sending")) {
    protocol::ClientLogEntry entry;
    ASSERT_TRUE(protocol::from_json(line, entry)) << "a torn line: " << line;
    if (entry.message().find("line ") == std::string::npos) continue;
    EXPECT_THAT(entry.message(), HasSubstr(fmt::format("line {:03} ", kept)));
    ++kept;
  }
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 300u) << "the disk was meant to fill up";
  EXPECT_TRUE(read_file(logs / "event-log.sending").ends_with("\n"));
  EXPECT_EQ(warnings,
            "cannot write log lines: No space left on device; the lines lost are counted and logged once writing "
            "works again\n");

  std::filesystem::remove(filler);
  VK_WARN("vk::full_disk_test", "room again");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(logs / "event-log").find("could not be written") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the count of the lost lines";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> messages;
  for (const auto& line : lines_of(logs / "event-log")) {
    protocol::ClientLogEntry entry;
    ASSERT_TRUE(protocol::from_json(line, entry)) << "a torn line: " << line;
    messages.push_back(entry.message());
  }
  const auto count = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.find("could not be written") != std::string::npos;
  });
  ASSERT_NE(count, messages.end());
  EXPECT_THAT(*count, HasSubstr(" log lines could not be written: No space left on device"));
  unsigned long lost = 0;
  ASSERT_EQ(std::sscanf(count->c_str(), "message=\"%lu", &lost), 1) << *count;
  EXPECT_GE(lost, 300u - kept) << "every line of ours that is not in the log is counted";
}

}  // namespace
}  // namespace vk::app::testing
