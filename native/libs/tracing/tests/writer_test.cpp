#include "tracing/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace vk::tracing {
namespace {

// A destination that records what it gets and, while closed, holds the writer's thread inside
// its first call so that the queue fills deterministically.
class Gate {
public:
  Destination destination() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      received_ += lines;
    };
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::string received_;
};

std::filesystem::path temp_file(std::string_view name) {
  const char* base = std::getenv("VK_TEST_OUTPUT_DIR");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / "tracing";
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NonBlockingWriter, WritesLinesInOrderToAFileAndFlushesOnRelease) {
  const auto path = temp_file("ordered.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto [writer, guard] = NonBlockingWriter::create(fd_destination(fd, FdOwnership::owned), 128'000);
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    auto line = "line " + std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(writer.write(line));
  }
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(writer.dropped_lines(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the owned descriptor is closed once the writer stops";
}

TEST(NonBlockingWriter, DropsLinesWhenTheQueueIsFull) {
  Gate gate;
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 3);
  ASSERT_TRUE(writer.write("held\n"));
  gate.wait_until_entered();  // the thread holds "held"; the queue is empty again
  for (auto line : {"a\n", "b\n", "c\n"}) EXPECT_TRUE(writer.write(line));
  EXPECT_FALSE(writer.write("d\n"));
  EXPECT_FALSE(writer.write("e\n"));
  EXPECT_EQ(writer.dropped_lines(), 2u);
  gate.open();
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(gate.received(), "held\na\nb\nc\n");
}

TEST(NonBlockingWriter, DropsLinesAfterRelease) {
  Gate gate;
  gate.open();
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 10);
  ASSERT_TRUE(writer.write("kept\n"));
  EXPECT_TRUE(guard.release());
  EXPECT_TRUE(guard.release());
  EXPECT_FALSE(writer.write("late\n"));
  EXPECT_EQ(writer.dropped_lines(), 1u);
  EXPECT_EQ(gate.received(), "kept\n");
}

TEST(NonBlockingWriter, ReleaseWaitsOnlyABoundedTime) {
  // The thread outlives the test, so it shares ownership of the gate.
  auto gate = std::make_shared<Gate>();
  auto [writer, guard] = NonBlockingWriter::create(
      [gate, inner = gate->destination()](std::string_view lines) { inner(lines); }, 10);
  ASSERT_TRUE(writer.write("stuck\n"));
  gate->wait_until_entered();
  EXPECT_FALSE(guard.release(std::chrono::milliseconds(1)));
  gate->open();  // the thread finishes on its own afterwards
}

TEST(NonBlockingWriter, RunsQueuedJobsInTheirPlaceAmongTheLines) {
  Gate gate;
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 2);
  ASSERT_TRUE(writer.write("held\n"));
  gate.wait_until_entered();
  ASSERT_TRUE(writer.write("before\n"));
  ASSERT_TRUE(writer.write("full\n"));
  std::string seen_by_job;
  EXPECT_TRUE(writer.run_in_order([&] { seen_by_job = gate.received(); })) << "a full queue still takes a job";
  gate.open();
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(seen_by_job, "held\nbefore\nfull\n");
  EXPECT_FALSE(writer.run_in_order([] { ADD_FAILURE() << "a job after release must not run"; }));
}

TEST(NonBlockingWriter, ReportsDroppedLinesOnceTheQueueHasDrained) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::uint64_t> reports;
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 1);
  writer.on_dropped([&](std::uint64_t dropped) {
    std::lock_guard lock(mutex);
    reports.push_back(dropped);
  });
  ASSERT_TRUE(writer.write("held\n"));
  gate.wait_until_entered();
  ASSERT_TRUE(writer.write("queued\n"));
  EXPECT_FALSE(writer.write("dropped 1\n"));
  EXPECT_FALSE(writer.write("dropped 2\n"));
  gate.open();
  EXPECT_TRUE(guard.release());
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace vk::tracing
