#pragma once
// A real file system that fills up: a tmpfs of a few pages, mounted in a mount namespace of the
// test's own, so that the mount ends with the process however the test ends. Needs root.
//
//   ASSERT_TRUE(enter_private_mount_namespace());  // before the test starts its threads
//   auto disk = SmallTmpfs::mount(dir, 64 * 1024);

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace vk::testing {

// Moves the calling thread into a mount namespace of its own whose mounts do not reach the rest of
// the system. Threads it starts afterwards share the namespace; threads started earlier do not.
inline std::expected<void, std::string> enter_private_mount_namespace() {
  const auto failed = [](std::string_view what) {
    return std::unexpected(std::string(what) + ": " + std::error_code(errno, std::generic_category()).message());
  };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
  return {};
}

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `bytes` (a multiple of the page size) on `dir`, creating it.
  static std::expected<std::unique_ptr<SmallTmpfs>, std::string> mount(const std::filesystem::path& dir,
                                                                       std::size_t bytes) {
    std::filesystem::create_directories(dir);
    const auto options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("vk-small-tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return std::unexpected("mount tmpfs: " + std::error_code(errno, std::generic_category()).message());
    return std::unique_ptr<SmallTmpfs>(new SmallTmpfs(dir));
  }
  ~SmallTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  explicit SmallTmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace vk::testing
