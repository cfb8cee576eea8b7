#include "io-plugin/endpoint/external_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "json/utf8.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shell/paths.h"
#include "tracing/instrument.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::io_plugin {
namespace {

constexpr std::string_view kTarget = "io_plugin::endpoint::external_disk";

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The text of bytes that should be UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = json::valid_utf8_prefix(bytes);
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    }
  }
  return text;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The state of one walk over a disk: its device, its real path, and the folders already
// entered, so that a link loop or a link into another file system ends the walk there.
// The rate of one kind of line about a disk's entries.
tracing::RateLimit entry_line_limit() {
  return tracing::RateLimit(std::chrono::minutes(1), ExternalDisk::kEntryLinesInFull);
}

struct Walk {
  dev_t device = 0;
  std::string real_root;
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::string> files;
  tracing::RateLimit unreadable = entry_line_limit();
  tracing::RateLimit leaving = entry_line_limit();
  tracing::RateLimit folders = entry_line_limit();
  tracing::RateLimit found = entry_line_limit();
};

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Whether a link resolves to a place inside the disk.
bool stays_on_disk(const std::string& link, const Walk& walk) {
  const std::string target = real_path(link);
  if (target.empty()) return false;
  if (walk.real_root == "/") return true;
  return target == walk.real_root || target.starts_with(walk.real_root + "/");
}

// The names in a folder, read whole before any is visited, so that a deep walk keeps one folder
// open at a time. An entry that cannot be read is passed over.
std::expected<std::vector<std::string>, int> folder_names(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

void walk_folder(const std::string& path, Walk& walk) {
  auto span = VK_INFO_SPAN(kTarget, "get_file_paths_in_dir", tracing::field("path", tracing::clipped(path)));
  auto entered = span.enter();
  struct stat folder;
  if (::stat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    VK_WARN(kTarget, "not a directory", tracing::field("path", path));
    return;
  }
  auto names = folder_names(path);
  if (!names) {
    VK_ERROR_LIMITED(walk.unreadable, kTarget, "error reading directory",
                     tracing::field("path", tracing::clipped(path)), tracing::field("e", os_error_text(names.error())));
    return;
  }
  for (const std::string& name : *names) {
    const std::string full = join(path, name);
    if (name.front() == '.') continue;
    struct stat entry;
    if (::lstat(full.c_str(), &entry) != 0) continue;
    if (S_ISLNK(entry.st_mode) && !stays_on_disk(full, walk)) {
      VK_WARN_LIMITED(walk.leaving, kTarget, "link leaves the disk", tracing::field("path", tracing::clipped(full)));
      continue;
    }
    if (::stat(full.c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      if (entry.st_dev != walk.device || !walk.entered.emplace(entry.st_dev, entry.st_ino).second) continue;
      VK_INFO_LIMITED(walk.folders, kTarget, "directory found", tracing::field("path", tracing::clipped(full)));
      walk_folder(full, walk);
    } else if (S_ISREG(entry.st_mode)) {
      VK_INFO_LIMITED(walk.found, kTarget, "file found", tracing::field("path", tracing::clipped(full)));
      walk.files.push_back(full);
    }
  }
}

// The error of a file that cannot be read names it.
Error unreadable(const std::string& path, int error) {
  return Error::endpoint(fmt::format("{}: {}", lossy_utf8(path), os_error_text(error)));
}

std::expected<std::string, Error> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unreadable(path, errno));
  std::string content;
  struct stat file;
  if (::fstat(fd, &file) == 0 && file.st_size > 0) content.reserve(static_cast<std::size_t>(file.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(unreadable(path, error));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<void, int> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The hidden temporary files of answer writes: one fixed-length name each, whatever the length of
// the answer file's name, so that every name the disk accepts can be written.
constexpr std::string_view kTemporaryPrefix = ".vornekal-";
constexpr std::string_view kTemporarySuffix = ".tmp";

bool is_temporary_name(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + 8 + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix);
}

// The temporary files that writes of this process have open right now, by full path: a write
// clears away the leftovers of writes that a pulled disk cut off, never those of a write in flight
// (one whose disk hangs goes on after its caller gave up).
class TemporaryFiles {
 public:
  static TemporaryFiles& instance() {
    static TemporaryFiles files;
    return files;
  }
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    in_flight_.insert(path);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(path);
  }
  bool in_flight(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return in_flight_.contains(path);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> in_flight_;
};

// Removes the temporary files that earlier writes left at the top of the disk.
void remove_leftover_temporaries(int dir_fd, const std::string& folder) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (is_temporary_name(name) && !TemporaryFiles::instance().in_flight(join(folder, name)))
      leftovers.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Whether a write's answer file may still be put in place. A caller that stops waiting for the
// write before its rename has begun stops the rename too: a write reported as failed never lands
// later. Once the rename has begun, only its end tells whether the file is there.
class WriteTurn {
 public:
  // The job, right before its rename: false once the caller has given up.
  bool begin_rename() {
    std::lock_guard lock(mutex_);
    if (given_up_) return false;
    renaming_ = true;
    return true;
  }
  void renamed() {
    std::lock_guard lock(mutex_);
    renamed_ = true;
  }
  // The caller, at its limit: true when the rename had not begun, which now never will.
  bool give_up() {
    std::lock_guard lock(mutex_);
    if (renaming_) return false;
    given_up_ = true;
    return true;
  }
  bool has_renamed() const {
    std::lock_guard lock(mutex_);
    return renamed_;
  }

 private:
  mutable std::mutex mutex_;
  bool given_up_ = false;
  bool renaming_ = false;
  bool renamed_ = false;
};

// Writes `name` in the folder `dir_fd` through a temporary file on the same disk: synced, then
// renamed over the name (which replaces a link there instead of following it), unless the caller
// has given up on the write by then (ECANCELED).
std::expected<void, int> replace_file(int dir_fd, const std::string& folder, const std::string& name,
                                      std::string_view content, WriteTurn& turn) {
  remove_leftover_temporaries(dir_fd, folder);
  const std::string temporary = std::string(kTemporaryPrefix) + Uuid::random_v4().to_string().substr(0, 8) +
                                std::string(kTemporarySuffix);
  const std::string temporary_path = join(folder, temporary);
  TemporaryFiles::instance().add(temporary_path);
  const int fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    TemporaryFiles::instance().remove(temporary_path);
    return std::unexpected(error);
  }
  // The file is for whoever reads the disk next, so the process's private umask does not apply;
  // a file system without modes keeps its own.
  (void)::fchmod(fd, 0644);
  auto written = write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
  if (::close(fd) != 0 && written) written = std::unexpected(errno);
  if (written && !turn.begin_rename()) written = std::unexpected(ECANCELED);
  if (written && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) written = std::unexpected(errno);
  if (!written) ::unlinkat(dir_fd, temporary.c_str(), 0);
  TemporaryFiles::instance().remove(temporary_path);
  if (!written) return written;
  turn.renamed();
  // Makes the rename itself durable; a file system that cannot sync a folder still renamed.
  ::fsync(dir_fd);
  return {};
}

// Runs `work` on the runtime's blocking pool; a job that is lost fails the operation.
template <class Work>
auto on_blocking_pool(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  auto job = runtime::spawn_blocking(std::move(work));
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(Error::endpoint("background task failed"));
  co_return std::move(*done);
}

constexpr std::string_view kNoAnswer = "the disk did not answer in time";

// Runs the write `work` on the runtime's blocking pool. The caller waits kWriteLimit on `clock` for
// it, and kRenameLimit more for a rename under way by then: a disk that hangs keeps the job's
// thread, which nothing can take back from the kernel, but not the caller and its locks.
template <class Work>
asio::awaitable<std::expected<void, Error>> write_within_limits(Work work, std::shared_ptr<WriteTurn> turn,
                                                                runtime::Clock& clock) {
  auto job = runtime::spawn_blocking(std::move(work));
  auto done = co_await runtime::timeout(ExternalDisk::kWriteLimit, job.join(), clock);
  if (!done) {
    if (turn->give_up()) co_return std::unexpected(Error::endpoint(std::string(kNoAnswer)));
    done = co_await runtime::timeout(ExternalDisk::kRenameLimit, job.join(), clock);
    // Renamed, the file is there, whether or not the disk has made the rename durable yet.
    if (!done && turn->has_renamed()) co_return std::expected<void, Error>();
    if (!done) co_return std::unexpected(Error::endpoint("the disk did not finish renaming the answer file in time"));
  }
  if (!*done) co_return std::unexpected(Error::endpoint("background task failed"));
  co_return std::move(**done);
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  const auto components = [](std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
      const std::size_t end = std::min(path.find('/'), path.size());
      if (end > 0) parts.push_back(path.substr(0, end));
      path.remove_prefix(std::min(end + 1, path.size()));
    }
    return parts;
  };
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

void write_debug(tracing::DebugWriter& w, const ExternalDisk& disk) {
  w.debug_struct("ExternalDisk").field("id", disk.get_id()).field("path", disk.path()).finish();
}

bool ExternalDisk::is_still_mounted() const {
  for (const auto& disk : disks_->list()) {
    if (same_path(disk.mount_point, path_)) return true;
  }
  return false;
}

std::vector<std::string> ExternalDisk::get_file_paths_in_dir(const std::string& path) {
  Walk walk;
  struct stat root;
  if (::stat(path.c_str(), &root) == 0) {
    walk.device = root.st_dev;
    walk.entered.emplace(root.st_dev, root.st_ino);
  }
  walk.real_root = real_path(path);
  walk_folder(path, walk);
  return std::move(walk.files);
}

asio::awaitable<std::expected<Files, Error>> ExternalDisk::read(std::string pattern) const {
  auto span = VK_INFO_SPAN(kTarget, "read", tracing::debug_field("self", *this), tracing::field("pattern", pattern));
  auto work = [disk = *this, pattern = std::move(pattern)]() -> std::expected<Files, Error> {
    Files files;
    if (!disk.is_still_mounted()) {
      VK_WARN(kTarget, "disk is not mounted", tracing::field("path", disk.path_));
      return files;
    }
    const std::vector<std::string> paths = get_file_paths_in_dir(disk.path_);
    const RE2 expression(pattern, RE2::Quiet);
    tracing::RateLimit reads = entry_line_limit();
    if (!expression.ok()) return std::unexpected(Error::endpoint(expression.error()));
    for (const std::string& path : paths) {
      if (!RE2::PartialMatch(lossy_utf8(path), expression)) continue;
      const std::size_t slash = path.rfind('/');
      const std::string file_name = lossy_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
      if (file_name.empty()) continue;
      auto content = read_whole_file(path);
      if (!content) return std::unexpected(std::move(content.error()));
      VK_INFO_LIMITED(reads, kTarget, "file read", tracing::field("file_name", tracing::clipped(file_name)));
      files.insert_or_assign(file_name, std::move(*content));
    }
    return files;
  };
  auto reading = on_blocking_pool(std::move(work));
  co_return co_await tracing::instrument(span, std::move(reading));
}

asio::awaitable<std::expected<void, Error>> ExternalDisk::write(std::string file_name, std::string content) const {
  auto span = VK_INFO_SPAN(kTarget, "write", tracing::debug_field("self", *this));
  auto turn = std::make_shared<WriteTurn>();
  auto work = [disk = *this, file_name = std::move(file_name), content = std::move(content),
               turn]() -> std::expected<void, Error> {
    // Only a name at the top level of the disk: no folders, no way out of it.
    if (!shell::is_single_file_name(file_name)) {
      return std::unexpected(Error::endpoint(fmt::format("invalid file name {}", tracing::quoted(file_name))));
    }
    if (!disk.is_still_mounted()) {
      VK_ERROR(kTarget, "attempting to write into a disk not mounted", tracing::field("path", disk.path_));
      return std::unexpected(Error::endpoint("disk is not mounted"));
    }
    const int dir_fd = ::open(disk.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(Error::endpoint(os_error_text(errno)));
    auto replaced = replace_file(dir_fd, disk.path_, file_name, content, *turn);
    ::close(dir_fd);
    if (!replaced && replaced.error() == ECANCELED) {
      VK_WARN(kTarget, "write given up before its rename, file not written",
              tracing::field("path", join(disk.path_, file_name)));
      return std::unexpected(Error::endpoint(std::string(kNoAnswer)));
    }
    if (!replaced) return std::unexpected(Error::endpoint(os_error_text(replaced.error())));
    VK_INFO(kTarget, "file written", tracing::field("path", join(disk.path_, file_name)));
    return {};
  };
  auto writing = write_within_limits(std::move(work), std::move(turn), *clock_);
  co_return co_await tracing::instrument(span, std::move(writing));
}

}  // namespace vk::io_plugin
