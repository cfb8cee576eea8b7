/*
 * Keeps the started operations in memory and, after each change, rewrites the whole list to disk
 * as one age-encrypted JSON array. RecoveryLog::open prepares a private folder, gets the
 * passphrase, moves a non-empty earlier log aside and starts an empty one; if a step fails it
 * tries again in a per-user temporary folder. From then on the object owns the folder's descriptor
 * and passes it to each write. There is no locking here, so calls must not overlap.
 */
#include "lockdown-core/recovery_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "age/age.h"
#include "runtime/secret_file.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

constexpr std::string_view kTarget = "lockdown_core::recovery_log";

using Failure = std::unexpected<CoreError>;

// The default argument reads errno when the call is made, so this belongs directly after the
// failed system call. A check that sets no errno passes its own code, as the owner check does with
// EPERM.
Failure os_failure(std::string_view action, const std::filesystem::path& path, int error = errno) {
  return Failure(CoreError::recovery_log(fmt::format("{} {}: {}", action, path.string(), std::strerror(error))));
}

// A file descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Leaves -1 in the source, so that only one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor to the caller, who must close it; the destructor then has nothing to do.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Creates the folder and its missing parents (0700), then opens it without following a link and
// makes sure it is this user's own and closed to everyone else.
std::expected<Fd, CoreError> open_private_folder(const std::filesystem::path& folder) {
  // Grows one component at a time: for /a/b/c it tries /a, /a/b and /a/b/c.
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    // EEXIST also comes back when the name is a plain file or a link, so it proves nothing about
    // the folder; the open below refuses both for the last component.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return os_failure("create folder", prefix);
  }
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return os_failure("open folder", folder);
  // The checks go through the descriptor, not the path, so they hold for the very folder that is
  // used later even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure("inspect folder", folder);
  if (info.st_uid != ::geteuid()) return os_failure("use folder", folder, EPERM);
  // mkdir's mode does not touch a folder that already existed. One with 0755 has the bits 055 set
  // for others and is cut down to 0700.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_failure("restrict folder", folder);
  return fd;
}

// The fallback folder: one per user under the temporary directory, the same on every start, so
// that the previous log and the passphrase are found again. Its name can be guessed, so
// open_private_folder checks that it is ours and not a link.
std::expected<std::filesystem::path, CoreError> fallback_folder() {
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return Failure(CoreError::recovery_log(fmt::format("find temporary directory: {}", error.message())));
  return temp / fmt::format("vornekal-recovery-{}", ::geteuid());
}

// The runtime's helpers with this library's error.
std::expected<void, CoreError> write_atomically(int folder_fd, const std::filesystem::path& folder,
                                                const std::string& name, std::string_view bytes) {
  if (auto written = runtime::replace_file_at(folder_fd, folder, name, bytes); !written) {
    return Failure(CoreError::recovery_log(written.error().detail()));
  }
  return {};
}

// This installation's passphrase: read from its file, or created with it on first use.
std::expected<SecretString, CoreError> load_or_create_passphrase(int folder_fd, const std::filesystem::path& folder,
                                                                 const std::string& name) {
  auto secret = runtime::load_or_create_secret_at(folder_fd, folder, name);
  if (!secret) return Failure(CoreError::recovery_log(secret.error().detail()));
  return SecretString(std::move(*secret));
}

}  // namespace

std::expected<RecoveryLog, CoreError> RecoveryLog::open(const std::filesystem::path& folder, std::string file_name,
                                                        std::optional<int> work_factor) {
  // In a folder that is ours: the passphrase, the previous log moved aside, a new empty log.
  const auto start_in = [&](Fd fd, const std::filesystem::path& where) -> std::expected<RecoveryLog, CoreError> {
    // Comes before the rename, so a failure here leaves the earlier log under its own name.
    auto passphrase = load_or_create_passphrase(fd.get(), where, file_name + ".passphrase");
    if (!passphrase) return Failure(passphrase.error());
    struct stat info {};
    // A missing or empty file has nothing worth keeping, and renaming an empty one would overwrite
    // a useful ".prev". A link is judged as a link, not by its target, and so is not moved.
    if (::fstatat(fd.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_size > 0) {
      const std::string previous = file_name + ".prev";
      // Replaces an existing ".prev", so one earlier log is kept, not a series.
      if (::renameat(fd.get(), file_name.c_str(), fd.get(), previous.c_str()) != 0) {
        return os_failure("keep previous log as", where / previous);
      }
    }
    // Writing the empty file now shows at once whether the folder can be written to, while the
    // fallback is still possible.
    if (auto created = write_atomically(fd.get(), where, file_name, ""); !created) return Failure(created.error());
    VK_INFO(kTarget, "recovery log folder", tracing::display_field("folder", where.string()));
    // The descriptor passes to the RecoveryLog, whose destructor closes it. On the earlier returns
    // Fd closes it instead.
    return RecoveryLog(fd.release(), where, file_name, std::move(*passphrase), work_factor);
  };

  // Kept so that, if the fallback fails as well, the final error names both causes, joined with ";
  // ".
  std::string first_cause;
  if (auto fd = open_private_folder(folder); !fd) {
    first_cause = fd.error().cause();
    VK_WARN(kTarget, "failed to access recovery log folder, switching to temp folder",
            tracing::field("err", first_cause), tracing::display_field("folder", folder.string()));
  } else if (auto log = start_in(std::move(*fd), folder); !log) {
    first_cause = log.error().cause();
    VK_WARN(kTarget, "failed to access or create recovery file, trying in temp dir", tracing::field("err", first_cause),
            tracing::display_field("path", (folder / file_name).string()));
  } else {
    return log;
  }

  const auto temp = fallback_folder();
  // Called on the spot, so that its three ways to fail meet in the single error report below.
  auto fallback = [&]() -> std::expected<RecoveryLog, CoreError> {
    if (!temp) return Failure(temp.error());
    auto fd = open_private_folder(*temp);
    if (!fd) return Failure(fd.error());
    return start_in(std::move(*fd), *temp);
  }();
  if (fallback) return fallback;
  VK_ERROR(kTarget, "failed to access or create recovery file in temp dir",
           tracing::field("err", fallback.error().cause()),
           tracing::display_field("path", temp ? (*temp / file_name).string() : file_name));
  return Failure(CoreError::recovery_log(fmt::format("{}; {}", first_cause, fallback.error().cause())));
}

RecoveryLog::RecoveryLog(int folder_fd, std::filesystem::path folder, std::string file_name, SecretString passphrase,
                         std::optional<int> work_factor)
    : folder_fd_(folder_fd),
      folder_(std::move(folder)),
      file_name_(std::move(file_name)),
      passphrase_(std::move(passphrase)),
      work_factor_(work_factor) {}

// The moved-from log is left with -1, or its destructor would close the folder under the new
// owner.
RecoveryLog::RecoveryLog(RecoveryLog&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      folder_(std::move(other.folder_)),
      file_name_(std::move(other.file_name_)),
      passphrase_(std::move(other.passphrase_)),
      work_factor_(other.work_factor_),
      operations_(std::move(other.operations_)),
      serialized_(std::move(other.serialized_)) {}

RecoveryLog::~RecoveryLog() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

// The record stays in the list even if the write fails, so the next successful write includes it.
std::expected<void, CoreError> RecoveryLog::operation_started(std::int64_t id, std::string json) {
  operations_.push_back({id, std::move(json)});
  return update_encrypted_file();
}

// False means that no record has this id and nothing was written. An error means that the record
// is gone from memory but the file could not be brought up to date. Only the first record with the
// id is removed.
std::expected<bool, CoreError> RecoveryLog::operation_rolled_back(std::int64_t id) {
  const auto found = std::find_if(operations_.begin(), operations_.end(), [&](const Record& r) { return r.id == id; });
  if (found == operations_.end()) {
    VK_WARN(kTarget, "no recovery log entry found for rolled back operation", tracing::field("id", id));
    return false;
  }
  operations_.erase(found);
  if (auto updated = update_encrypted_file(); !updated) return Failure(updated.error());
  return true;
}

std::vector<std::int64_t> RecoveryLog::ids() const {
  std::vector<std::int64_t> ids;
  for (const auto& record : operations_) ids.push_back(record.id);
  return ids;
}

// The file is emptied first, and the list is dropped only if that worked. This leaves a file of
// zero bytes, which the next open does not move aside; rolling back the last operation instead
// leaves an encrypted "[]", which it does.
std::expected<void, CoreError> RecoveryLog::clear_log() {
  VK_INFO(kTarget, "clearing recovery log");
  if (auto cleared = write_atomically(folder_fd_, folder_, file_name_, ""); !cleared) return cleared;
  serialized_.clear();
  operations_.clear();
  return {};
}

std::expected<void, CoreError> RecoveryLog::update_encrypted_file() {
  auto span = VK_INFO_SPAN(kTarget, "update_encrypted_file");
  auto entered = span.enter();
  auto updated = write_encrypted_file();
  if (updated) {
    VK_DEBUG(kTarget, "", tracing::debug_field("return", "()"));
  } else {
    VK_ERROR(kTarget, "", tracing::field("error", updated.error().message()));
  }
  return updated;
}

std::expected<void, CoreError> RecoveryLog::write_encrypted_file() {
  serialized_.clear();
  serialized_ += '[';
  // The texts go in as they are, so each must already be valid JSON: {"id":1} and {"id":2} become
  // [{"id":1},{"id":2}].
  for (const auto& record : operations_) {
    // A size above 1 means that something already follows the opening bracket.
    if (serialized_.size() > 1) serialized_ += ',';
    serialized_ += record.json;
  }
  serialized_ += ']';
  // Measured at the first write if the caller gave no factor, then reused. A failure leaves it
  // unset, so the next write measures again.
  if (!work_factor_) {
    auto calibrated = age::calibrated_work_factor();
    if (!calibrated) return Failure(CoreError::recovery_log(calibrated.error().message));
    work_factor_ = *calibrated;
  }
  const auto document = age::encrypt(serialized_, passphrase_.view(), *work_factor_);
  if (!document) return Failure(CoreError::recovery_log(document.error().message));
  return write_atomically(folder_fd_, folder_, file_name_, *document);
}

}  // namespace vk::lockdown_core
