/*
 * Exercises the writer that queues lines for a thread of its own, which passes them to a
 * destination. The tests use real files, a device that is full, a small tmpfs and in-memory
 * destinations that block or refuse. Lines and jobs go in through the writer, and releasing the
 * guard waits, for a limited time, until the thread has worked off the queue. Two kinds of loss
 * are told apart: lines dropped because the queue was full or released, and lines the destination
 * could not write. Callbacks and destinations run beside the test's thread, so shared state is
 * locked, or read only after a release or a job has shown that the thread is past it.
 */
#include "tracing/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "small_tmpfs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vk::tracing {
namespace {

// A destination that records what it gets and, while closed, holds the writer's thread inside
// its first call so that the queue fills deterministically.
class Gate {
 public:
  // The returned function keeps a plain pointer to this gate, so the gate has to outlive the
  // writer's thread.
  Destination destination() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets the test call open() or received() meanwhile.
      // Nothing closes the gate again, so later calls pass straight through.
      changed_.wait(lock, [&] { return open_; });
      received_ += lines;
      return std::expected<void, Unwritten>();
    };
  }
  // Once this returns, the thread has taken its first lines off the queue and is inside the
  // destination, so what is written next stays queued until open().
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
  // A file left by an earlier run would otherwise be appended to and spoil the comparison of
  // contents.
  std::filesystem::remove(path);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many of this process's descriptors are open on the file at `path`: the file is compared, not
// a descriptor's number, which another open may already have taken again.
int descriptors_open_on(const std::filesystem::path& path) {
  struct stat file {};
  // A missing file gives -1, which keeps it apart from a file that exists but is not open, which
  // gives 0.
  if (::stat(path.c_str(), &file) != 0) return -1;
  int open_on = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat target {};
    // Following each entry leads to the open file itself, and device and inode together identify
    // it. Entries that cannot be examined, such as a descriptor closed meanwhile, are passed over.
    if (::stat(entry.path().c_str(), &target) == 0 && target.st_dev == file.st_dev && target.st_ino == file.st_ino)
      ++open_on;
  }
  return open_on;
}

TEST(NonBlockingWriter, WritesLinesInOrderToAFileAndFlushesOnRelease) {
  const auto path = temp_file("ordered.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(descriptors_open_on(path), 1);
  // The queue has room for far more than the 20,000 lines, so none can be dropped however late the
  // thread runs.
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
  EXPECT_EQ(descriptors_open_on(path), 0) << "the owned descriptor is closed once the writer stops";
}

TEST(NonBlockingWriter, DropsLinesWhenTheQueueIsFull) {
  Gate gate;
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 3);
  ASSERT_TRUE(writer.write("held\n"));
  gate.wait_until_entered();  // the thread holds "held"; the queue is empty again
  for (auto line : {"a\n", "b\n", "c\n"}) EXPECT_TRUE(writer.write(line));
  // The three lines above fill the queue of 3. The line already held by the thread takes no place
  // in it, so "d" is the first to be refused.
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
  // Releasing again is allowed and reports success again. A line written afterwards is refused and
  // counted as dropped.
  EXPECT_TRUE(guard.release());
  EXPECT_FALSE(writer.write("late\n"));
  EXPECT_EQ(writer.dropped_lines(), 1u);
  EXPECT_EQ(gate.received(), "kept\n");
}

TEST(NonBlockingWriter, ReleaseWaitsOnlyABoundedTime) {
  // The thread outlives the test, so it shares ownership of the gate.
  auto gate = std::make_shared<Gate>();
  // The destination holds only a plain pointer to the gate. Capturing the shared pointer next to
  // it keeps the gate alive for as long as the writer's thread may call it.
  auto [writer, guard] = NonBlockingWriter::create(
      [gate, inner = gate->destination()](std::string_view lines) { return inner(lines); }, 10);
  ASSERT_TRUE(writer.write("stuck\n"));
  gate->wait_until_entered();
  EXPECT_FALSE(guard.release(std::chrono::milliseconds(1)));
  gate->open();  // the thread finishes on its own afterwards
}

TEST(NonBlockingWriter, RunsQueuedJobsInTheirPlaceAmongTheLines) {
  Gate gate;
  // With room for two, "before" and "full" fill the queue, so the job is accepted beyond the limit
  // that applies to lines.
  auto [writer, guard] = NonBlockingWriter::create(gate.destination(), 2);
  ASSERT_TRUE(writer.write("held\n"));
  gate.wait_until_entered();
  ASSERT_TRUE(writer.write("before\n"));
  ASSERT_TRUE(writer.write("full\n"));
  std::string seen_by_job;
  EXPECT_TRUE(writer.run_in_order([&] { seen_by_job = gate.received(); })) << "a full queue still takes a job";
  gate.open();
  EXPECT_TRUE(guard.release());
  // The job saw all three lines, so it ran after those queued before it. Reading the string here
  // needs no lock because the successful release means that the thread has finished.
  EXPECT_EQ(seen_by_job, "held\nbefore\nfull\n");
  EXPECT_FALSE(writer.run_in_order([] { ADD_FAILURE() << "a job after release must not run"; }));
}

TEST(NonBlockingWriter, AReleasedWriterRunsTheJobsQueuedWhileItWritesOutItsLines) {
  auto gate = std::make_shared<Gate>();
  auto [writer, guard] = NonBlockingWriter::create(
      [gate, inner = gate->destination()](std::string_view lines) { return inner(lines); }, 10);
  ASSERT_TRUE(writer.write("held\n"));
  gate->wait_until_entered();
  ASSERT_TRUE(writer.write("queued\n"));
  // The release runs out of time but has still begun: the thread goes on to empty the queue and,
  // until it is done, takes further jobs.
  EXPECT_FALSE(guard.release(std::chrono::milliseconds(1))) << "the thread is still writing";
  // If the wait below runs out, the job may run after the test has returned, so it shares
  // ownership of the promise and the gate instead of referring to locals.
  auto seen = std::make_shared<std::promise<std::string>>();
  auto seen_by_job = seen->get_future();
  EXPECT_TRUE(writer.run_in_order([seen, gate] { seen->set_value(gate->received()); }));
  gate->open();
  ASSERT_EQ(seen_by_job.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited for the job to run";
  EXPECT_EQ(seen_by_job.get(), "held\nqueued\n");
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
  // Both refusals are gathered into one report of 2 rather than two reports of 1, and it has
  // arrived by the time release returns.
  EXPECT_EQ(reports, std::vector<std::uint64_t>{2});
}

TEST(WriteLines, CountsTheLinesADeviceRefused) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Text after the last line feed counts as a line too: "a", "b" and the unfinished one make 3.
  const auto written = write_lines(fd, "a\nb\nno line feed");
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().lines, 3u);
  EXPECT_EQ(written.error().reason, "No space left on device");
}

// Runs on the writer's thread after everything queued so far; false after a generous limit.
bool wait_for_writer(const NonBlockingWriter& writer) {
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  // A writer that no longer takes jobs gives false at once. The promise is shared because the job
  // may still run after the wait has given up.
  if (!writer.run_in_order([reached] { reached->set_value(); })) return false;
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(NonBlockingWriter, CountsLostLinesUntilTheReportOfThemIsWritten) {
  // The destination refuses the lines "lost ..." and the first report, as a disk with no room.
  auto written = std::make_shared<std::string>();
  auto [writer, guard] = NonBlockingWriter::create(
      [written](std::string_view lines) -> std::expected<void, Unwritten> {
        // One call may carry several lines and is refused as a whole, so every line feed in it
        // counts as a lost line.
        if (lines.find("lost") != std::string_view::npos || lines.find("report 2\n") != std::string_view::npos)
          return std::unexpected(Unwritten{static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n')),
                                           "No space left on device"});
        *written += lines;
        return {};
      },
      100);
  std::mutex mutex;
  std::vector<std::uint64_t> reports;
  writer.on_unwritten([&](const Unwritten& lost) {
    // The report goes through the same queue and can be lost like any other line. It is queued
    // before the count is recorded, so once report_count() reaches 1, a job queued afterwards is
    // sure to run behind the report.
    writer.write("report " + std::to_string(lost.lines) + "\n");
    std::lock_guard lock(mutex);
    reports.push_back(lost.lines);
  });
  const auto report_count = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer.write("lost 1\n"));
  ASSERT_TRUE(writer.write("lost 2\n"));
  // The lost lines must be dealt with before "written" is queued. In the same call as one of them
  // it would be refused too.
  ASSERT_TRUE(wait_for_writer(writer));
  ASSERT_TRUE(writer.write("written\n"));
  // Polls for up to 3000 x 10 ms, or 30 seconds, since the report comes from another thread.
  for (int i = 0; i < 3000 && report_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(report_count(), 1u) << "waited for the first report";
  ASSERT_TRUE(wait_for_writer(writer)) << "the first report is lost in turn";
  ASSERT_TRUE(writer.write("written again\n"));
  ASSERT_TRUE(wait_for_writer(writer)) << "the second report is queued before the writer is released";
  EXPECT_TRUE(guard.release(std::chrono::seconds(30)));
  const auto warnings = ::testing::internal::GetCapturedStderr();

  // Two lines are lost, and "report 2" is refused and counts as a third. The next successful write
  // therefore brings "report 3", which gets through.
  EXPECT_EQ(*written, "written\nwritten again\nreport 3\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{2, 3})) << "the lost report counts itself and the lines it carried";
  EXPECT_EQ(warnings,
            "cannot write log lines: No space left on device; the lines lost are counted and logged once writing "
            "works again\n")
      << "one warning while the failure lasts";
}

// A writer on a file system that fills up and later has room again.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // This has to happen before a test creates its writer, since only threads started afterwards
    // see the mount.
    if (auto entered = vk::testing::enter_private_mount_namespace(); !entered)
      GTEST_SKIP() << "no mount namespace of our own: " << entered.error();
    // The name serves as a directory here: temp_file removes an empty one left behind, and
    // mounting creates it anew.
    auto mounted = vk::testing::SmallTmpfs::mount(temp_file("full-disk"), 64 * 1024);
    ASSERT_TRUE(mounted) << mounted.error();
    disk_ = std::move(*mounted);
  }
  void TearDown() override {
    // The path is copied first because reset() destroys the object that holds it. The unmount must
    // come before the removal, as a mount point cannot be removed. After a skipped setup there is
    // no disk, the path is empty and nothing is removed.
    const auto dir = disk_ ? disk_->path() : std::filesystem::path();
    disk_.reset();
    if (!dir.empty()) std::filesystem::remove(dir);
  }

  std::unique_ptr<vk::testing::SmallTmpfs> disk_;
};

TEST_F(FullDisk, KeepsWholeLinesAndReportsTheLostOnesOnceThereIsRoomAgain) {
  const auto filler = disk_->path() / "filler";
  // The temporary stream closes at the end of the statement, so the 16 KiB are in the file before
  // the log is opened. At most 48 KiB of the 64 remain for the log.
  std::ofstream(filler) << std::string(16 * 1024, 'f');
  const auto log = disk_->path() / "log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The queue can hold all the lines, so any missing from the file were refused by the disk and
  // not dropped on the way.
  auto [writer, guard] = NonBlockingWriter::create(fd_destination(fd, FdOwnership::owned), 128'000);
  struct Reports {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Unwritten> lost;
  };
  auto reports = std::make_shared<Reports>();
  writer.on_unwritten([reports](const Unwritten& lost) {
    std::lock_guard lock(reports->mutex);
    reports->lost.push_back(lost);
    reports->arrived.notify_all();
  });

  // 1000 lines of 100 bytes, about twice the room left; the job after them tells when all are handled.
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i)
    lines.push_back("line " + std::to_string(1000 + i) + " " + std::string(89, 'x') + "\n");
  ::testing::internal::CaptureStderr();
  for (const auto& line : lines) ASSERT_TRUE(writer.write(line));
  auto handled = std::make_shared<std::promise<void>>();
  auto all_handled = handled->get_future();
  ASSERT_TRUE(writer.run_in_order([handled] { handled->set_value(); }));
  // The result is kept and checked only after the capture of stderr has been ended, so a timeout
  // does not leave stderr redirected.
  const bool in_time = all_handled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(in_time) << "waited for the writer to handle the lines";

  const auto content = read_file(log);
  ASSERT_TRUE(content.ends_with("\n")) << "no torn line at the end";
  const auto kept = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, lines.size());
  std::string first_lines;
  // The file must hold exactly the first lines without a gap: once one is refused, no later one
  // may slip in behind it.
  for (std::size_t i = 0; i < kept; ++i) first_lines += lines[i];
  EXPECT_EQ(content, first_lines);
  EXPECT_EQ(warnings,
            "cannot write log lines: No space left on device; the lines lost are counted and logged once writing "
            "works again\n")
      << "one warning, not one per line";
  {
    std::lock_guard lock(reports->mutex);
    EXPECT_TRUE(reports->lost.empty()) << "no report while the disk is full";
  }

  // Deleting the filler gives back its 16 KiB, and the next line that is written successfully sets
  // off the report.
  std::filesystem::remove(filler);
  ASSERT_TRUE(writer.write("room again\n"));
  EXPECT_TRUE(guard.release(std::chrono::seconds(30)));
  EXPECT_EQ(read_file(log), first_lines + "room again\n");
  std::lock_guard lock(reports->mutex);
  ASSERT_EQ(reports->lost.size(), 1u) << "one report once writing works again";
  // Kept and reported lines must add up to the 1000 written: with 400 in the file, the report has
  // to say 600.
  EXPECT_EQ(reports->lost[0].lines, lines.size() - kept);
  EXPECT_EQ(reports->lost[0].reason, "No space left on device");
}

}  // namespace
}  // namespace vk::tracing
