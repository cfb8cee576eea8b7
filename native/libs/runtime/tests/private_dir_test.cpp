/*
 * Checks where a program's private runtime folder is placed and how such a folder is made or
 * refused. The first test sets environment variables and compares the chosen path, touching no
 * folder. The others work on real folders below a temporary root that is set up and removed around
 * each test.
 */
#include "runtime/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vk::runtime {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // A null value unsets the variable. The old value is copied before the change, as setenv may
  // invalidate what getenv returned. The name is kept as a bare pointer, so it must outlive this
  // object; string literals do.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Going backwards matters when a name was set twice: its first saved value, the original one,
    // is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first, it->second->c_str(), 1) : ::unsetenv(it->first);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(PrivateRuntimeDir, RuntimeDirThenDataDirThenAPerUserTemporaryFolder) {
  struct Case {
    const char* runtime;
    const char* data;
    const char* home;
    const char* tmpdir;
    std::string expected;
  };
  const std::string uid = std::to_string(::geteuid());
  // Relative paths are passed over. In the third row "relative" is skipped and no data folder is
  // set, so HOME gives /h/.local/share; in the fourth nothing usable is left and /tmp with the
  // user id is taken.
  const Case cases[] = {
      {"/run/user/5", "/d", "/h", nullptr, "/run/user/5/app"},
      {nullptr, "/d", "/h", nullptr, "/d/app/run"},
      {"relative", nullptr, "/h", nullptr, "/h/.local/share/app/run"},
      {nullptr, "relative", nullptr, nullptr, "/tmp/app-" + uid},
      {nullptr, nullptr, nullptr, "/var/tmp", "/var/tmp/app-" + uid},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so one row's variables are put back before the next row starts.
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", c.runtime);
    environment.set("XDG_DATA_HOME", c.data);
    environment.set("HOME", c.home);
    environment.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(private_runtime_dir("app", "run"), c.expected);
  }
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all then clears what
    // an earlier process with the same id may have left.
    root_ = std::filesystem::temp_directory_path() / ("private-dir-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // Keeps the setuid, setgid and sticky bits besides the permissions, so expecting 0700 for a
    // folder set to 02777 also proves that setgid was cleared.
    return info.st_mode & 07777;
  }

  std::filesystem::path root_;
};

TEST_F(PrivateDirTest, IsCreatedOrNarrowedToOwnerOnly) {
  const auto fresh = root_ / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  const auto open = root_ / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 02777);
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST_F(PrivateDirTest, RefusalsSayWhy) {
  std::ofstream(root_ / "file") << "x";
  std::filesystem::create_directory_symlink(root_, root_ / "link");
  std::filesystem::create_directory(root_ / "foreign");
  // Giving a folder away normally takes root; where that is not possible, the foreign case is left
  // out.
  const bool root = ::geteuid() == 0 && ::chown((root_ / "foreign").c_str(), 65534, 65534) == 0;
  struct Case {
    const char* name;
    int os_code;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"file", ENOTDIR, (root_ / "file").string() + " is not a directory"},
      {"link", ENOTDIR, (root_ / "link").string() + " is a symbolic link, not a directory"},
  };
  // "link" points at this very folder, so a mode change that followed the link would show up here.
  const mode_t target_mode = mode_of(root_);
  if (root) cases.push_back({"foreign", EACCES, (root_ / "foreign").string() + " belongs to another user (uid 65534)"});
  for (const Case& c : cases) {
    auto made = ensure_private_dir(root_ / c.name);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().os_code(), c.os_code) << c.name;
    EXPECT_EQ(made.error().to_string(), "i/o error: " + c.detail);
  }
  EXPECT_EQ(mode_of(root_), target_mode) << "the link's target is left alone";
}

}  // namespace
}  // namespace vk::runtime
