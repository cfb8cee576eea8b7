/*
 * Stores each privacy grant as a file below the state directory, so processes that share the
 * directory see the same grants. It also turns settings addresses into panes, and finds the
 * process that holds a pane's window through a lock on a file. Grants and window locks share one
 * folder, under names such as "Automation" and "Automation.window".
 */
#include "macos-standin/privacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "macos-standin/tools.h"
#include "runtime/private_dir.h"
#include "runtime/secret_file.h"

namespace vk::macos_standin {
namespace fs = std::filesystem;

std::string_view privacy_name(Privacy privacy) {
  return privacy == Privacy::accessibility ? "Accessibility" : "Automation";
}

std::optional<Privacy> privacy_named(std::string_view name) {
  for (const Privacy privacy : kPrivacyPanes) {
    if (privacy_name(privacy) == name) return privacy;
  }
  return std::nullopt;
}

// Whatever follows "?Privacy_" must be the exact pane name: an address ending in
// "?Privacy_Automation" gives Automation, while one with further text after it gives nullopt.
std::optional<Privacy> privacy_pane(std::string_view address) {
  constexpr std::string_view kSettings = "x-apple.systempreferences:";
  constexpr std::string_view kPane = "?Privacy_";
  if (!address.starts_with(kSettings)) return std::nullopt;
  const auto pane = address.find(kPane);
  if (pane == std::string_view::npos) return std::nullopt;
  return privacy_named(address.substr(pane + kPane.size()));
}

fs::path privacy_directory(const fs::path& state) { return state / "privacy"; }

// A grant is a regular file of this user; a link or another user's file grants nothing.
bool is_granted(Privacy privacy) {
  const auto file = privacy_directory(state_directory()) / privacy_name(privacy);
  struct stat info {};
  // Only the file's kind and owner decide; its contents are not read.
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

std::expected<void, std::string> set_granted(Privacy privacy, bool granted) {
  const auto folder = privacy_directory(state_directory());
  if (auto made = runtime::ensure_private_dir(folder); !made) return std::unexpected(made.error().to_string());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  const std::string name(privacy_name(privacy));
  std::expected<void, std::string> done;
  // Revoking a grant that does not exist succeeds, because ENOENT already is the wanted result.
  // The branches store errors in done instead of returning, so that the descriptor is closed on
  // each path.
  if (granted) {
    if (auto written = runtime::replace_file_at(fd, folder, name, "granted\n"); !written)
      done = std::unexpected(written.error().to_string());
  } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    done = std::unexpected((folder / name).string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return done;
}

fs::path settings_window_lock(const fs::path& state, Privacy privacy) {
  return privacy_directory(state) / (std::string(privacy_name(privacy)) + ".window");
}

// Closing a descriptor drops the calling process's own fcntl locks on that file, so the process
// that holds the window lock must not call this for its own pane.
std::optional<pid_t> settings_window_process(const fs::path& state, Privacy privacy) {
  const int fd = ::open(settings_window_lock(state, privacy).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Asks about a write lock, which conflicts with read and write locks alike; zero start and
  // length cover the whole file. The kernel overwrites the struct with a conflicting lock and its
  // pid, or sets F_UNLCK if there is none.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
  ::close(fd);
  if (!asked || lock.l_type == F_UNLCK) return std::nullopt;
  return lock.l_pid;
}

}  // namespace vk::macos_standin
