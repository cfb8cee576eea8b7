// An answer file written to a disk that is pulled out in the middle of the write: the disk is a
// real FUSE mount that fails every operation from a chosen step on, as a pulled disk does. The
// error reaches the caller, and the disk keeps the old answer file whole: never a torn one. It
// needs root and /dev/fuse, and is skipped with the reason where the machine lacks them.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "disk_fixture.h"
#include "io-plugin/endpoint/external_disk.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::io_plugin {
namespace {

using namespace vk::io_plugin::testing;

constexpr auto kLimit = std::chrono::seconds(30);  // a guard against a hanging test only

// Until `done` holds; false after the generous limit.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool mounted_at(const fs::path& path) {
  struct stat here {
  }, parent{};
  return ::stat(path.c_str(), &here) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Whether the process has ended (a zombie counts as ended).
bool ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat.at(state + 2) == 'Z';
}

// The names on the disk that a reader sees: hidden ones left out.
std::set<std::string> visible_files(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (!entry.path().filename().string().starts_with(".")) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> all_files(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class PulledDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "a FUSE mount needs root and /dev/fuse";
    stick_ = disks_.plug("STICK");
    fs::create_directories(backing_.path() / "disk");
    write_text(backing_.path() / "disk" / "ANSWERS.QZR", "old answer");
  }
  void TearDown() override { unmount(); }

  // Mounts the disk over the stick's folder, pulled at `step`, or with `mode` "hang" or "stall"
  // stopping there; false when no FUSE mount can be made.
  bool mount(const std::string& step, const std::string& mode = "") {
    fs::remove(stopped_marker());
    std::vector<std::string> argv = {PULLABLE_DISK, (backing_.path() / "disk").string(), stick_.string(), step};
    if (!mode.empty()) argv.push_back(mode);
    auto child = runtime::Child::spawn(runtime_.executor(), runtime::Command{.argv = argv, .inherit_stdio = true});
    if (!child) return false;
    helper_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!mounted_at(stick_)) {
      if (ended(helper_->id()) || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void unmount() {
    if (!helper_) return;
    (void)helper_->kill(SIGTERM);
    (void)runtime_.block_on(runtime::timeout(kLimit, helper_->wait()));
    helper_.reset();
    if (mounted_at(stick_)) ::umount2(stick_.c_str(), MNT_DETACH);
  }

  std::expected<void, Error> write(std::string content) {
    const ExternalDisk disk(Uuid::random_v4(), stick_.string(), disks_.reader());
    auto written = runtime_.block_on(runtime::timeout(kLimit, disk.write("ANSWERS.QZR", std::move(content))));
    if (!written) return std::unexpected(Error::endpoint("the write did not end within 30 s"));
    return *written;
  }

  fs::path disk_content() const { return backing_.path() / "disk"; }
  // Made by the disk once it has stopped answering.
  fs::path stopped_marker() const { return backing_.path() / "disk.stopped"; }

  runtime::Runtime runtime_{2};
  Disks disks_;
  TempDir backing_;
  fs::path stick_;
  std::optional<runtime::Child> helper_;
};

TEST_F(PulledDisk, TheWriteFailsAndTheOldAnswerFileStaysWhole) {
  // Larger than one FUSE write, so that a pulled write has stored part of it.
  const std::string answer(300 * 1024, 'n');
  for (const std::string step : {"create", "write", "fsync", "rename"}) {
    if (!mount(step)) GTEST_SKIP() << "cannot mount a FUSE file system on this machine";
    const auto written = write(answer);
    unmount();
    ASSERT_FALSE(written) << step;
    EXPECT_EQ(written.error().message(), "Input/output error (os error 5)") << step;
    EXPECT_EQ(read_text(disk_content() / "ANSWERS.QZR"), "old answer") << step;
    EXPECT_EQ(visible_files(disk_content()), std::set<std::string>{"ANSWERS.QZR"}) << step;
  }

  // Plugged in again, the disk takes the answer whole, and the temporary files the pulled writes
  // could not remove are cleared away; once it is gone from the mount table, a write is refused
  // before it begins.
  ASSERT_NE(all_files(disk_content()).size(), 1u) << "no pulled write left its temporary file behind";
  ASSERT_TRUE(mount("never"));
  ASSERT_TRUE(write(answer));
  unmount();
  EXPECT_EQ(read_text(disk_content() / "ANSWERS.QZR"), answer);
  EXPECT_EQ(all_files(disk_content()), std::set<std::string>{"ANSWERS.QZR"});
  disks_.unplug("STICK");
  const auto refused = write(answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk is not mounted");
}

// A disk that stops answering in the middle of a write, written through the "io" plugin as the
// application builds it: the caller gets an error after 30 s on the plugin's clock, not before, and
// 10 s later when the rename had begun by then.
TEST_F(PulledDisk, AWriteToAHungDiskEndsWithAnErrorAtItsLimit) {
  const std::string saved_state = read_text(testdata("answer-files/saved-state.json"));
  const std::vector<std::pair<std::string, std::vector<std::chrono::seconds>>> steps = {
      {"create", {30s}}, {"fsync", {30s}}, {"rename", {30s, 10s}}};
  for (const auto& [step, limits] : steps) {
    if (!mount(step, "hang")) GTEST_SKIP() << "cannot mount a FUSE file system on this machine";
    AppHarness app(disks_.reader());
    // Before the application goes: its blocking pool cannot end while the disk holds a thread.
    struct UnmountFirst {
      std::function<void()> unmount;
      ~UnmountFirst() { unmount(); }
    } unmount_first{[this] { unmount(); }};
    const std::string id = AppHarness::id_of(app.start(), stick_);
    app.wait_until_ticking();
    const auto pending = app.backend_->invoke(
        "main", "plugin:io|write", Json{{"ids", {id}}, {"fileName", "ANSWERS.QZR"}, {"rawData", saved_state}});
    ASSERT_TRUE(app.backend_->pump_until([&] { return fs::exists(stopped_marker()) || pending->ready(); }))
        << step << ": the disk never stopped";
    // The monitor's tick and the write's limit.
    const auto both_wait = [&] {
      return wait_until([&] { return app.clock_.sleepers() == 2 || pending->ready(); }) && !pending->ready();
    };
    for (const auto limit : limits) {
      ASSERT_TRUE(both_wait()) << step << ": the write did not wait for the disk";
      app.clock_.advance(limit - 1ms);
      EXPECT_TRUE(both_wait()) << step << ": the write gave up early";
      app.clock_.advance(1ms);
    }
    const auto answer = app.backend_->wait(pending);
    const std::string answer_meanwhile = read_text(disk_content() / "ANSWERS.QZR");
    ASSERT_TRUE(answer) << step << ": no answer";
    const std::string cause = step == "rename" ? "the disk did not finish renaming the answer file in time"
                                               : "the disk did not answer in time";
    EXPECT_EQ(*answer, std::unexpected("Failed to write to endpoint " + id + ": " + cause)) << step;
    EXPECT_EQ(answer_meanwhile, "old answer") << step;
  }
}

// A disk that stalls past the write's limit and then goes on: a write reported as failed never
// lands afterwards, and its temporary file goes; a rename under way at the limit is waited for, and
// its end reported.
TEST_F(PulledDisk, AWriteReportedAsFailedNeverLandsLater) {
  const std::string saved_state = read_text(testdata("answer-files/saved-state.json"));
  for (const std::string step : {"fsync", "rename"}) {
    if (!mount(step, "stall")) GTEST_SKIP() << "cannot mount a FUSE file system on this machine";
    AppHarness app(disks_.reader());
    struct UnmountFirst {
      std::function<void()> unmount;
      ~UnmountFirst() { unmount(); }
    } unmount_first{[this] { unmount(); }};
    const std::string id = AppHarness::id_of(app.start(), stick_);
    app.wait_until_ticking();
    const auto pending = app.backend_->invoke(
        "main", "plugin:io|write", Json{{"ids", {id}}, {"fileName", "ANSWERS.QZR"}, {"rawData", saved_state}});
    ASSERT_TRUE(app.backend_->pump_until([&] { return fs::exists(stopped_marker()) || pending->ready(); }))
        << step << ": the disk never stopped";
    ASSERT_TRUE(wait_until([&] { return app.clock_.sleepers() == 2 || pending->ready(); }) && !pending->ready())
        << step << ": the write did not wait for the disk";
    app.clock_.advance(30s);
    if (step == "fsync") {
      const auto answer = app.backend_->wait(pending);
      ASSERT_TRUE(answer) << step << ": no answer";
      EXPECT_EQ(*answer, std::unexpected("Failed to write to endpoint " + id + ": the disk did not answer in time"));
    }
    ASSERT_EQ(::kill(helper_->id(), SIGUSR1), 0);
    if (step == "rename") {
      const auto answer = app.backend_->wait(pending);
      ASSERT_TRUE(answer) << step << ": no answer";
      EXPECT_EQ(*answer, Json(nullptr)) << step;
    }
    ASSERT_TRUE(wait_until([&] { return visible_files(disk_content()) == all_files(disk_content()); }))
        << step << ": the temporary file stayed";
    const std::string answer_file = read_text(disk_content() / "ANSWERS.QZR");
    if (step == "fsync") {
      EXPECT_EQ(answer_file, "old answer") << "a write reported as failed landed";
    } else {
      EXPECT_NE(answer_file, "old answer") << "a write reported as done did not land";
    }
    EXPECT_EQ(all_files(disk_content()), std::set<std::string>{"ANSWERS.QZR"}) << step;
  }
}

}  // namespace
}  // namespace vk::io_plugin
