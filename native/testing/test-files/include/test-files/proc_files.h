#pragma once
// Reading what /proc says of other processes, any of which may end at any moment. A process that
// has ended before its file is opened, or between the open and the read (read(2) then fails with
// ESRCH), has gone, and the reader says so. std::ifstream cannot: read through
// istreambuf_iterator, libstdc++ throws std::ios_base::failure there whatever the stream's mask.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vk::test_files {

// One /proc file, opened now and read when asked, as the kernel makes it then.
class ProcFile {
 public:
  explicit ProcFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // What the file holds, or nothing when its process has gone (or the file cannot be read).
  std::optional<std::string> read() const {
    if (fd_ < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got == 0) return content;
      if (got > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
  }

 private:
  int fd_;
};

// What a /proc file holds, or nothing when its process has gone.
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) { return ProcFile(path).read(); }

// The entries of a /proc folder (a process's "task" folder, say), or nothing when its process has
// gone before or while they were listed.
inline std::optional<std::vector<std::filesystem::path>> list_proc_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  if (error) return std::nullopt;
  return entries;
}

}  // namespace vk::test_files
