// The platform plugins: the store's round trip and file, the single-instance hand-over, deep
// links from later launches, OS values, and the application directories.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/paths.h"
#include "shell/plugins.h"
#include "test-files/test_files.h"
#include "test_support.h"

namespace vk::shell {
namespace {

using testing::HeadlessApp;

// Points the XDG directories into a fresh temporary folder for one test.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes that run side by side, and
    // the tests within one process, out of each other's folders.
    root_ = std::filesystem::temp_directory_path() / ("shell-platform-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process that had the same id would otherwise lend its files to
    // this test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Each variable gets a subfolder named after itself, so a path shows which variable it came
    // from. Only the root exists so far; a test that writes into a subfolder itself must create it
    // first.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
      ::setenv(name, (root_ / name).c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
};

// The identifier set here names the application's folder below the XDG directories, which is why
// the tests look for "org.example.test" in paths and file names.
Builder with(Plugin plugin) {
  Builder builder;
  builder.info({.identifier = "org.example.test"}).plugin(std::move(plugin));
  return builder;
}

TEST_F(PlatformTest, StoreRoundTripsThroughItsFile) {
  auto data = root_ / "XDG_DATA_HOME" / "org.example.test";
  {
    // The inner block ends this application before the file is checked, so the second application
    // further down can know the values only from the file.
    HeadlessApp harness(with(store_plugin()));
    auto rid = harness.call("main", "plugin:store|load", Json{{"path", ".settings.dat"}});
    ASSERT_TRUE(rid) << rid.error();
    // Loading a path that is already loaded answers with the same resource id.
    EXPECT_EQ(harness.call("main", "plugin:store|load", Json{{"path", ".settings.dat"}}), rid);
    // Takes the arguments by value, so that the resource id can be added to them for each command.
    auto call = [&](const char* command, Json args) {
      args["rid"] = *rid;
      return harness.call("main", std::string("plugin:store|") + command, args);
    };
    // "b" is set before "a" on purpose: the file checked below lists "a" first, so its keys are
    // sorted and not in the order they were set.
    EXPECT_EQ(call("set", {{"key", "b"}, {"value", "two"}}), Json(nullptr));
    EXPECT_EQ(call("set", {{"key", "a"}, {"value", {{"n", 1}}}}), Json(nullptr));
    EXPECT_EQ(call("set", {{"key", "gone"}, {"value", 3}}), Json(nullptr));
    // The answer tells whether the key was there: true for the first delete, false for the second.
    EXPECT_EQ(call("delete", {{"key", "gone"}}), Json(true));
    EXPECT_EQ(call("delete", {{"key", "gone"}}), Json(false));
    // The answer is a pair of value and found flag, which keeps a missing key apart from a key
    // whose value is null.
    EXPECT_EQ(call("get", {{"key", "a"}}), (Json{{{"n", 1}}, true}));
    EXPECT_EQ(call("get", {{"key", "missing"}}), (Json{nullptr, false}));
  }
  // Every change is in the file at once, without a save.
  EXPECT_EQ(read(data / ".settings.dat"), "{\n  \"a\": {\n    \"n\": 1\n  },\n  \"b\": \"two\"\n}\n");
  struct stat file {
  }, dir{};
  ASSERT_EQ(::stat((data / ".settings.dat").c_str(), &file), 0);
  ASSERT_EQ(::stat(data.c_str(), &dir), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: only the owner may
  // read the store or enter its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  HeadlessApp again(with(store_plugin()));
  auto rid = again.call("main", "plugin:store|load", Json{{"path", ".settings.dat"}});
  EXPECT_EQ(again.call("main", "plugin:store|get", Json{{"rid", *rid}, {"key", "b"}}), (Json{"two", true}));
  EXPECT_EQ(again.call("main", "plugin:store|clear", Json{{"rid", *rid}}), Json(nullptr));
  // Clearing leaves a file with an empty object; it does not remove the file.
  EXPECT_EQ(read(data / ".settings.dat"), "{}\n");
}

TEST_F(PlatformTest, StorePathsAreSingleFileNames) {
  HeadlessApp harness(with(store_plugin()));
  // Covers a way out of the folder, a subfolder, an empty name and the two directory names; each
  // must come back as InvalidPath with the path as it was given.
  for (std::string path : {"../escape", "a/b", "", ".", ".."})
    EXPECT_EQ(harness.call("main", "plugin:store|load", Json{{"path", path}}),
              std::unexpected(Error{ErrorCode::InvalidPath, path}.message()))
        << path;
  EXPECT_EQ(harness.call("main", "plugin:store|get", Json{{"rid", 99}, {"key", "a"}}),
            std::unexpected(std::string("invalid resource id 99")));
}

TEST_F(PlatformTest, ALaterLaunchHandsItsArgumentsToTheFirst) {
  auto dir = root_ / "instance";
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Launch> launches;
  // The callback shares the list with the waiting test, hence the mutex. The mutex, condition
  // variable and list are declared before the guard, so they outlive it even when an assertion
  // returns early.
  auto first = SingleInstance::acquire(dir, {}, [&](Launch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });
  ASSERT_TRUE(first && *first);
  struct stat socket_info {};
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &socket_info), 0);
  EXPECT_EQ(socket_info.st_mode & 0777, 0600u);

  auto second = SingleInstance::acquire(dir, {{"vornekal", "--flag", "vornekal://open?x=1"}, "/work"}, nullptr);
  // Three outcomes are kept apart: an error, a guard (this process is the first instance) and
  // success with a null pointer, which means the launch was handed over.
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a launch that arrived before the wait began, whose notification
    // nobody heard.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !launches.empty(); }));
    EXPECT_EQ(launches[0].argv, (std::vector<std::string>{"vornekal", "--flag", "vornekal://open?x=1"}));
    EXPECT_EQ(launches[0].cwd, "/work");
  }
  // Gives up the guard while the test goes on; the next acquire on the same folder must then
  // become the first instance itself.
  first->reset();
  auto next = SingleInstance::acquire(dir, {}, [](Launch) {});
  ASSERT_TRUE(next);
  EXPECT_NE(*next, nullptr);
}

TEST_F(PlatformTest, DeepLinksOfLaterLaunchesReachPagesAndGetCurrent) {
  Builder builder = with(deep_link_plugin({"vornekal", "qz"}));
  auto launches = std::make_shared<LaunchObservers>();
  builder.manage(launches);
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "plugin:deep-link|get_current"), Json(nullptr));
  ASSERT_TRUE(harness.call("main", "plugin:event|listen", Json{{"event", "deep-link://new-url"}, {"handler", 3}}));

  launches->notify({{"app", "--x", "QZ://exam/1", "https://example.org", "vornekal://a b"}, "/"});
  harness.backend->pump();
  auto delivered = harness.webview("main")->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(std::get<EventMessage>(delivered[0]).payload, Json{"QZ://exam/1"});
  EXPECT_EQ(harness.call("main", "plugin:deep-link|get_current"), Json{"QZ://exam/1"});

  auto entry = read(root_ / "XDG_DATA_HOME" / "applications" / "org.example.test-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vornekal;x-scheme-handler/qz;\n"), std::string::npos) << entry;
  // In a desktop entry %u stands for the one link to open; the quote before it closes the quoted
  // program path.
  EXPECT_NE(entry.find("\" %u\n"), std::string::npos) << entry;
  EXPECT_EQ(read(root_ / "XDG_CONFIG_HOME" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/vornekal=org.example.test-handler.desktop\n"
            "x-scheme-handler/qz=org.example.test-handler.desktop\n");
}

// Any program of the user can launch the application without end. Later launches handed over
// through the guard's socket give the pages one event until they take the newest launch with
// get_current; the next launch after that gives one event more.
TEST_F(PlatformTest, AFloodOfLaterLaunchesGivesThePagesOneEventUntilTheyTakeTheNewest) {
  // The guard's socket path must fit a socket address: a short runtime directory of its own.
  const test_files::TempDir runtime_dir;
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  Builder builder = with(single_instance_plugin(nullptr));
  builder.plugin(deep_link_plugin({"vornekal"}));
  HeadlessApp harness(std::move(builder));
  ASSERT_TRUE(harness.call("main", "plugin:event|listen", Json{{"event", "deep-link://new-url"}, {"handler", 3}}));
  // The launches below must use the very folder in which the plugin holds its guard, or they would
  // become first instances themselves.
  const auto dir = app_dir(harness.app->info(), AppDir::Runtime);
  ASSERT_TRUE(dir);
  const auto launch = [&](int n) {
    auto later = SingleInstance::acquire(*dir, {{"app", "vornekal://open?n=" + std::to_string(n)}, "/"}, nullptr);
    return later && *later == nullptr;
  };
  // Gathers the payloads of all events so far; earlier ones stay in the list, so the last check
  // sees the first event again.
  const auto delivered = [&] {
    std::vector<Json> payloads;
    for (const auto& message : harness.webview("main")->delivered())
      if (const auto* event = std::get_if<EventMessage>(&message)) payloads.push_back(event->payload);
    return payloads;
  };
  constexpr int kLaunches = 3000;
  for (int n = 1; n <= kLaunches; ++n) ASSERT_TRUE(launch(n)) << "launch " << n << " was not handed over";
  // Every launch was answered once the guard had passed it on; the main thread delivers them.
  harness.backend->pump();
  // The single event carries launch 1, which raised it, while get_current answers with launch
  // 3000, the newest. That call also allows the next event, so launch 3001 is announced.
  EXPECT_EQ(delivered(), std::vector<Json>{Json{"vornekal://open?n=1"}});
  EXPECT_EQ(harness.call("main", "plugin:deep-link|get_current"), Json{"vornekal://open?n=3000"});

  ASSERT_TRUE(launch(kLaunches + 1));
  harness.backend->pump();
  EXPECT_EQ(delivered(), (std::vector<Json>{Json{"vornekal://open?n=1"}, Json{"vornekal://open?n=3001"}}));
}

TEST_F(PlatformTest, DefaultHandlersKeepTheListsModeAndAreWrittenOnlyWhenTheyChange) {
  const auto list = root_ / "XDG_CONFIG_HOME" / "mimeapps.list";
  std::filesystem::create_directories(list.parent_path());
  std::ofstream(list) << "[Default Applications]\ntext/html=browser.desktop\n";
  // Set explicitly, so that the umask of the test run does not decide the mode that is compared
  // later.
  ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
  struct stat before {
  }, after{};
  // The first run adds the handler and so changes the list; the second finds it there already. The
  // two stat results are taken after each run, not before the first.
  for (int run = 0; run < 2; ++run) {
    { HeadlessApp harness(with(deep_link_plugin({"vornekal"}))); }
    ASSERT_EQ(::stat(list.c_str(), run == 0 ? &before : &after), 0);
  }
  // The new handler goes directly below the section's heading, and the user's own entry stays.
  EXPECT_EQ(read(list),
            "[Default "
            "Applications]\nx-scheme-handler/vornekal=org.example.test-handler.desktop\ntext/html=browser.desktop\n");
  EXPECT_EQ(before.st_mode & 07777, 0644u);
  // Replacing the file with a new one would show as a different inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged list is not written again";
}

TEST_F(PlatformTest, OsValuesArePlacedInPages) {
  HeadlessApp harness(with(os_plugin()));
  // The text is matched exactly, so key order and the lack of spaces count as well as the values.
  EXPECT_NE(harness.webview("main")->bootstrap().find(R"("os":{"arch":"x86_64","platform":"macos"})"),
            std::string::npos);
}

TEST_F(PlatformTest, DirectoriesFollowXdgAndEndInTheIdentifier) {
  AppInfo info{.identifier = "org.example.test"};
  EXPECT_EQ(app_dir(info, AppDir::LocalData), root_ / "XDG_DATA_HOME" / "org.example.test");
  EXPECT_EQ(app_dir(info, AppDir::Config), root_ / "XDG_CONFIG_HOME" / "org.example.test");
  EXPECT_EQ(app_dir(info, AppDir::Log), root_ / "XDG_STATE_HOME" / "org.example.test" / "logs");
  EXPECT_EQ(app_dir(info, AppDir::Runtime), root_ / "XDG_RUNTIME_DIR" / "org.example.test");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", root_.c_str(), 1);
  // With the relative XDG_DATA_HOME ignored, the path falls back to .local/share below HOME, which
  // points to the test's folder by now.
  EXPECT_EQ(app_dir(info, AppDir::LocalData), root_ / ".local/share" / "org.example.test");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace vk::shell
