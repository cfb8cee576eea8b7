/*
 * Keeps a secret of kSecretSize characters in a file that is created on first use and read
 * afterwards, and replaces files without exposing half-written contents. New bytes go to a
 * temporary file, which is synced before it gets its final name: by rename where an old file is to
 * be replaced, by hard link where an existing one must win. The functions that take a folder
 * descriptor resolve names against it and use the folder's path only in error messages.
 */
#include "runtime/secret_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/private_dir.h"

namespace vk::runtime {
namespace {

std::unexpected<Error> os_failure(std::string_view action, const std::filesystem::path& path, int error = errno) {
  return std::unexpected(Error::io(error, fmt::format("{} {}: {}", action, path.string(), std::strerror(error))));
}

// A file descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the rest is offered again: if 20 of 32 are accepted,
// the next round starts at byte 20. Empty input succeeds without a system call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes `bytes` to a new file `temp` (0600) in the folder and syncs it.
std::expected<void, Error> write_new_file(int folder_fd, const std::filesystem::path& folder, const std::string& temp,
                                          std::string_view bytes) {
  // O_EXCL makes an existing name, even a symbolic link, an error, so the bytes never land in a
  // file that was already there. The mode is given at creation, which leaves no moment with wider
  // permissions.
  Fd fd(::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_failure("create", folder / temp);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return os_failure("write", folder / temp, error);
  }
  return {};
}

std::expected<std::string, Error> generate_secret() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet's size are dropped, so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string text;
  std::array<unsigned char, 32> random{};
  while (text.size() < kSecretSize) {
    const auto got = ::getrandom(random.data(), random.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // A short result counts as failure too; it sets no errno, hence EIO.
    if (got != static_cast<ssize_t>(random.size())) {
      return std::unexpected(Error::io(got < 0 ? errno : EIO, "generate secret: no random bytes"));
    }
    for (const unsigned char byte : random) {
      // With 62 characters the limit is 256 - 8 = 248: byte 247 gives index 61, the '9', while 248
      // to 255 are skipped. Skipped bytes can leave the text short, and the outer loop then draws
      // another 32.
      if (byte < kLimit && text.size() < kSecretSize) text += kAlphabet[byte % kAlphabet.size()];
    }
  }
  ::explicit_bzero(random.data(), random.size());
  return text;
}

// Reads the existing secret file: this user's own, and holding a secret.
std::expected<std::string, Error> read_secret(int fd, const std::filesystem::path& path) {
  struct stat info {};
  // A secret someone else placed would be one they know.
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) return os_failure("use", path, EPERM);
  // One byte more than a secret needs, so that a longer file shows up as a wrong size instead of
  // being cut to a valid one. Even a trailing newline makes the file invalid.
  std::array<char, kSecretSize + 1> buffer{};
  std::size_t size = 0;
  while (size < buffer.size()) {
    const auto got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure("read", path);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  std::string secret(buffer.data(), size);
  ::explicit_bzero(buffer.data(), buffer.size());
  if (!is_secret(secret)) {
    ::explicit_bzero(secret.data(), secret.size());
    return std::unexpected(
        Error::io(EINVAL, fmt::format("{}: not a passphrase of {} printable characters", path.string(), kSecretSize)));
  }
  return secret;
}

}  // namespace

// The range from '!' to '~' leaves out spaces, line ends and control characters. Bytes above 127
// fail whether char is signed or not.
bool is_secret(std::string_view text) {
  if (text.size() != kSecretSize) return false;
  for (const char c : text) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// Readers of the name see either the old file or the complete new one, as rename swaps them in one
// step. The temporary name is the same for each call, so a leftover is removed first, and calls
// for one name must not overlap.
std::expected<void, Error> replace_file_at(int folder_fd, const std::filesystem::path& folder, const std::string& name,
                                           std::string_view bytes) {
  const std::string temp = name + ".tmp";
  if (::unlinkat(folder_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return os_failure("remove", folder / temp);
  if (auto written = write_new_file(folder_fd, folder, temp, bytes); !written) return written;
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return os_failure("replace", folder / name, error);
  }
  // The rename itself lasts through a crash only once the folder is synced. On failure here the
  // new file is already in place, although an error is returned.
  if (::fsync(folder_fd) != 0) return os_failure("sync folder", folder);
  return {};
}

std::expected<std::string, Error> load_or_create_secret_at(int folder_fd, const std::filesystem::path& folder,
                                                           const std::string& name) {
  // Tells apart the temporary files of threads in one process; the process id in the name does so
  // between processes.
  static std::atomic<unsigned> next_temp{0};
  // A second round only follows a file that another caller created and then removed at once.
  for (int round = 0;; ++round) {
    if (Fd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); fd.valid()) {
      return read_secret(fd.get(), folder / name);
    }
    // Still the errno of openat: the destructor of an invalid Fd makes no system call.
    if (errno != ENOENT) return os_failure("open", folder / name);
    auto secret = generate_secret();
    if (!secret) return secret;
    // A temporary file of this call alone, linked in only where no file is: whoever creates the
    // secret first, every caller ends up with that one.
    const std::string temp = fmt::format("{}.{}-{}.tmp", name, ::getpid(), next_temp++);
    if (auto written = write_new_file(folder_fd, folder, temp, *secret); !written)
      return std::unexpected(written.error());
    // Unlike rename, linkat fails with EEXIST instead of replacing a file. The temporary name is
    // dropped either way; after success the contents live on under the final name.
    const int linked = ::linkat(folder_fd, temp.c_str(), folder_fd, name.c_str(), 0);
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    if (linked == 0) {
      if (::fsync(folder_fd) != 0) return os_failure("sync folder", folder);
      return secret;
    }
    ::explicit_bzero(secret->data(), secret->size());
    // EEXIST in round 0 leads back to the open above; a second one is returned as an error, so the
    // loop ends.
    if (error != EEXIST || round > 0) return os_failure("create", folder / name, error);
    // Another caller was first: read theirs.
  }
}

std::expected<std::string, Error> load_or_create_secret(const std::filesystem::path& folder, const std::string& name) {
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(made.error());
  // Later steps work on this descriptor, so they stay in the same folder even if its path is
  // renamed meanwhile.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return os_failure("open folder", folder);
  return load_or_create_secret_at(fd.get(), folder, name);
}

}  // namespace vk::runtime
