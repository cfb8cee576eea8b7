/*
 * Checks where endpoint sockets live and who may use their directory. Endpoint names are turned
 * into paths under a configured directory, the default directory is derived from environment
 * variables, and a directory is created or tightened before use. The tests change process-wide
 * state, namely the socket directory and the environment, so each puts it back before it ends. The
 * directory tests work on real files under a temporary directory.
 */
#include "lockdown-ipc/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "test-files/test_files.h"

namespace vk::lockdown_ipc {

using test_files::TempDir;

namespace {

TEST(SocketPath, NamesBecomeSocketsInTheDirectoryAndSlashesMeanPaths) {
  set_socket_directory("/run/user/1000/vornekal");
  EXPECT_EQ(socket_path("lockdown_notify_ipc"), "/run/user/1000/vornekal/lockdown_notify_ipc.sock");
  EXPECT_EQ(socket_path("lockdown_lite_ipc"), "/run/user/1000/vornekal/lockdown_lite_ipc.sock");
  EXPECT_EQ(socket_path("run/x"), "run/x");
  EXPECT_EQ(socket_path("/var/run/a.sock"), "/var/run/a.sock");
  EXPECT_EQ(socket_path("trailing/"), "trailing/");
  // socket_path takes no directory argument, so the one set above would otherwise carry over into
  // later tests in this process.
  set_socket_directory({});
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Copied, because setenv may invalidate the pointer getenv returned; nullopt keeps an unset
    // variable apart from an empty one.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Backwards, so that a name set twice ends with its oldest saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first, it->second->c_str(), 1) : ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SocketDirectory, DefaultFollowsTheEnvironment) {
  struct Case {
    const char* runtime;
    const char* data;
    const char* home;
    std::string expected;
  };
  // A null unsets the variable. In the third row the runtime directory is relative and so passed
  // over, and with no data directory the path comes from HOME.
  const Case cases[] = {
      {"/run/user/5", "/d", "/h", "/run/user/5/vornekal"},
      {nullptr, "/d", "/h", "/d/vornekal/ipc"},
      {"relative", nullptr, "/h", "/h/.local/share/vornekal/ipc"},
      {nullptr, nullptr, nullptr, "/tmp/vornekal-" + std::to_string(geteuid())},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", c.runtime);
    environment.set("XDG_DATA_HOME", c.data);
    environment.set("HOME", c.home);
    EXPECT_EQ(default_socket_directory(), c.expected);
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed, so a failed lstat yields mode 0 and not a stray match.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateDirectory, IsCreatedOrNarrowedToOwnerOnly) {
  TempDir temp;
  const auto fresh = temp.path() / "a" / "b";
  ASSERT_TRUE(prepare_private_directory(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const auto open = temp.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(prepare_private_directory(open));
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST(PrivateDirectory, RefusesWhatIsNotOurOwnDirectory) {
  TempDir temp;
  const auto file = temp.path() / "file";
  std::ofstream(file) << "x";
  const auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(temp.path(), link);
  EXPECT_EQ(prepare_private_directory(file).error().cause()->os_code(), ENOTDIR);
  EXPECT_FALSE(prepare_private_directory(link));
  // Only root can give a directory to another user, so other users skip this part.
  if (geteuid() == 0) {
    const auto foreign = temp.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_private_directory(foreign).error().cause()->kind(), IoErrorKind::PermissionDenied);
  }
}

}  // namespace
}  // namespace vk::lockdown_ipc
