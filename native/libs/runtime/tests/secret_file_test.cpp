/*
 * Checks load_or_create_secret against real files under the system's temporary directory. The
 * fixture hands out a folder path whose parents do not exist yet, so a first call has to create
 * the folders as well as the file. The helpers read content and mode straight from the filesystem,
 * which keeps the expectations independent of what the function itself returns. Further tests put
 * something unsuitable in place of the file or the folder and expect an error.
 */
#include "runtime/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vk::runtime {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link is described itself and not its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits: 0100600 becomes 0600. If lstat fails, the zeroed
// struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; tests within one process
    // share this path, hence the removal before and after each.
    dir_ = std::filesystem::temp_directory_path() / ("vk-secret-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path folder() const { return dir_ / "data" / "app"; }

  std::filesystem::path dir_;
};

TEST_F(SecretFileTest, CreatedOnceInAPrivateFolderAndReadBackAfterwards) {
  const auto first = load_or_create_secret(folder(), "settings.secret");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(is_secret(*first));
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(read_file(folder() / "settings.secret"), *first);
  EXPECT_EQ(mode_of(folder() / "settings.secret"), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(load_or_create_secret(folder(), "settings.secret").value_or("failed"), *first);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
  // An error falls back to the first secret, so this fails on an error as well as on a repeated
  // secret.
  EXPECT_NE(load_or_create_secret(folder(), "other.secret").value_or(*first), *first);
}

TEST_F(SecretFileTest, CallersRacingOnTheFirstUseAllGetTheSameSecret) {
  std::vector<std::string> secrets(8);
  std::vector<std::thread> threads;
  for (auto& secret : secrets)
    threads.emplace_back([&] { secret = load_or_create_secret(folder(), "settings.secret").value_or("failed"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(secrets.begin(), secrets.end()).size(), 1u);
  // Eight failures would also collapse to one value, "failed", in the set above; comparing with
  // the file rules that out.
  EXPECT_EQ(secrets.front(), read_file(folder() / "settings.secret"));
}

// Whatever is found where the secret should be and is not one is refused and left as it was:
// replacing it would make everything sealed with it unreadable.
TEST_F(SecretFileTest, RefusesAndKeepsWhatIsNotASecret) {
  const std::string valid(kSecretSize, 'k');
  // The reason is a fragment sought in the error detail. The case with a space has 63 letters and
  // one space, so its length of 64 is not what gets it refused.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;
    std::string reason;
  } cases[] = {
      {"short", [](const auto& file) { write_file(file, "short\n"); }, "not a passphrase of 64 printable characters"},
      {"with a newline", [&](const auto& file) { write_file(file, valid + "\n"); }, "not a passphrase"},
      {"with a space", [&](const auto& file) { write_file(file, std::string(63, 'k') + " "); }, "not a passphrase"},
      {"a link",
       [&](const auto& file) {
         // The target holds a valid secret, so only the link itself can be the cause of the
         // refusal.
         write_file(file.string() + ".target", valid);
         std::filesystem::create_symlink(file.string() + ".target", file);
       },
       "open"},
      {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }, "read"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(folder());
    const auto file = folder() / "settings.secret";
    c.place(file);
    const auto secret = load_or_create_secret(folder(), "settings.secret");
    ASSERT_FALSE(secret) << c.name;
    EXPECT_NE(secret.error().detail().find(c.reason), std::string::npos) << c.name << ": " << secret.error().detail();
    EXPECT_NE(secret.error().detail().find(file.string()), std::string::npos) << c.name;
    // symlink_status does not follow links, so in the link case it is the link that must still be
    // there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.name;
  }
}

TEST_F(SecretFileTest, AFolderThatIsALinkIsNotUsed) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  // Only the parent is created, leaving the last path component free to become the link.
  std::filesystem::create_directories(folder().parent_path());
  std::filesystem::create_symlink(dir_ / "elsewhere", folder());
  EXPECT_FALSE(load_or_create_secret(folder(), "settings.secret"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "settings.secret"));
}

}  // namespace
}  // namespace vk::runtime
