// The single-instance guard's lock: a first instance that does not answer, a lock let go while
// nobody listens, launches that arrive while the application starts, and another user's folder in
// place of the guard's.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/paths.h"
#include "shell/plugins.h"
#include "single_instance_fixture.h"
#include "test_support.h"
#include "tracing/testing.h"

namespace vk::shell {
namespace {

using namespace std::chrono_literals;
using testing::generous;
using testing::SingleInstanceTest;

TEST_F(SingleInstanceTest, ALaterLaunchGivesUpOnAFirstInstanceThatDoesNotAnswer) {
  struct Case {
    const char* name;
    bool listening;  // a socket that takes connections but never answers, or none at all
  };
  for (const Case& c : {Case{"silent", true}, Case{"absent", false}}) {
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(ensure_private_dir(dir_));
    int lock = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int listening = -1;
    if (c.listening) {
      listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      (dir_ / "instance.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listening, 4), 0);
    }
    auto second = SingleInstance::acquire(dir_, {{"app"}, "/"}, nullptr, {.hand_over = 300ms});
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error().message(), "not available: it did not answer within 300 ms") << c.name;
    if (listening >= 0) ::close(listening);
    ::close(lock);
  }
}

// The lock can stay taken a moment after nobody listens behind it (an instance that is ending, or
// a child another thread is starting, which holds a copy of the descriptor until it runs its
// program); the next launch then becomes the first instance instead of giving up.
TEST_F(SingleInstanceTest, ALaunchTakesOverALockLetGoWhileNobodyListens) {
  ASSERT_TRUE(ensure_private_dir(dir_));
  int lock = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::acquire(dir_, {{"app"}, "/"}, nullptr, {.hand_over = generous});
  });
  // Usually lets the launch find the lock taken first; either order must end with the launch
  // holding the guard.
  std::this_thread::sleep_for(50ms);
  ::close(lock);
  auto guard = second.get();
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_NE(*guard, nullptr);
}

// Points the application's folders into a fresh temporary folder for one test.
class SingleInstancePluginTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    SingleInstanceTest::TearDown();
  }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(SingleInstancePluginTest, LaunchesDuringStartUpWaitForTheSetupStepAndKeepTheirOrder) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = Builder()
                 .info({.identifier = "org.example.test"})
                 .plugin(
                     single_instance_plugin([order](App&, const Launch& launch) { order->push_back(launch.argv[1]); }))
                 .setup([order](App&) -> std::expected<void, std::string> {
                   order->push_back("setup");
                   return {};
                 })
                 .build(backend);
  ASSERT_TRUE(app) << app.error().message();
  const auto dir = app_dir((*app)->info(), AppDir::Runtime);
  for (const char* name : {"first", "second", "third"}) {
    auto handed = SingleInstance::acquire(*dir, {{"app", name}, "/"}, nullptr);
    ASSERT_TRUE(handed && !*handed) << name;
  }
  backend->pump();  // what the event loop runs before it gets to the setup step
  ASSERT_TRUE((*app)->start());
  auto handed = SingleInstance::acquire(*dir, {{"app", "fourth"}, "/"}, nullptr);
  ASSERT_TRUE(handed && !*handed);
  ASSERT_TRUE(backend->pump_until([&] { return order->size() == 5; }, generous));
  EXPECT_EQ(*order, (std::vector<std::string>{"setup", "first", "second", "third", "fourth"}));
}

TEST_F(SingleInstancePluginTest, AnotherUsersFolderOrLinkStopsNothingAndIsExplained) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A shared temporary folder like /tmp, where another user gets to the guard's name first.
  const auto shared = root_ / "tmp";
  std::filesystem::create_directories(shared);
  ::chmod(root_.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("TMPDIR", shared.c_str(), 1);
  const auto taken = shared / ("org.example.test-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    bool link;
    std::string why;
  };
  const Case cases[] = {
      {"folder", false, taken.string() + " belongs to another user (uid 65534)"},
      {"link", true, taken.string() + " is a symbolic link, not a directory"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(taken);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::seteuid(65534) != 0) ::_exit(3);
      ::_exit((c.link ? ::symlink(shared.c_str(), taken.c_str()) : ::mkdir(taken.c_str(), 0755)) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;

    // Without a runtime or home folder, only the shared one is left: start-up says why it stops.
    ::unsetenv("HOME");
    tracing::testing::ScopedCapture capture;
    ::testing::internal::CaptureStderr();
    auto refused = Builder()
                       .info({.identifier = "org.example.test", .product_name = "Example"})
                       .plugin(single_instance_plugin(nullptr))
                       .build(std::make_shared<HeadlessBackend>());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string why = "the folder for the single-instance lock cannot be made private: " + c.why;
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "plugin setup failed: single-instance: " + why);
    EXPECT_EQ(err, "Example: " + why + "\n");
    const auto events = capture.events();
    const auto logged_error = std::ranges::find(events, "the single-instance guard cannot start",
                                                &tracing::testing::CapturedEvent::message);
    ASSERT_NE(logged_error, events.end()) << c.name;
    EXPECT_EQ(logged_error->level, tracing::Level::error);
    EXPECT_EQ(logged_error->field("error"), why);

    // With a home folder the guard lives below it, and the other user's folder is of no matter.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    auto started = Builder()
                       .info({.identifier = "org.example.test"})
                       .plugin(single_instance_plugin(nullptr))
                       .build(std::make_shared<HeadlessBackend>());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(std::filesystem::exists(root_ / "home/.local/share/org.example.test/run/instance.sock"));
  }
}

}  // namespace
}  // namespace vk::shell
