#pragma once

// The recovery log: an encrypted file listing the roll-back operations of the lockdown
// operations in force, so that what a crashed run left in force can be undone by hand.
//
// Files, all in one folder of this user's only (0700, never reached through a link):
//   <name>             the log: empty, or one age document (scrypt recipient) whose plaintext is
//                      the compact JSON array of the recorded operations
//   <name>.prev        the last non-empty log of the previous run, kept when a new log starts
//   <name>.passphrase  this installation's passphrase: 64 random printable characters, created
//                      on first use
// Every file is 0600 and every rewrite goes to a temporary file that is synced and renamed over
// the old one, so a crash or a full disk leaves either the old or the new content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lockdown-core/error.h"
#include "lockdown-core/secret.h"
#include "runtime/secret_file.h"

namespace vk::lockdown_core {

inline constexpr std::size_t kRecoveryLogPassphraseSize = runtime::kSecretSize;

class RecoveryLog {
 public:
  // Starts an empty log in `folder` (created as needed), or, when that folder cannot be used, in
  // this user's own fallback folder under the temporary directory (vornekal-recovery-<uid>, the
  // same on every start); logs the folder it uses. `work_factor` is the scrypt work factor of
  // every write; absent, it is calibrated to about one second (at most factor 18) at the first
  // write.
  static std::expected<RecoveryLog, CoreError> open(const std::filesystem::path& folder, std::string file_name,
                                                    std::optional<int> work_factor = std::nullopt);

  RecoveryLog(RecoveryLog&&) noexcept;
  RecoveryLog& operator=(RecoveryLog&&) = delete;
  ~RecoveryLog();

  // Appends a record (an operation's id and JSON form) and rewrites the file.
  std::expected<void, CoreError> operation_started(std::int64_t id, std::string json);
  // Removes the first record with that id and rewrites the file; gives false, leaving the file
  // as it is, when no record has it.
  std::expected<bool, CoreError> operation_rolled_back(std::int64_t id);
  // Empties the list and the file.
  std::expected<void, CoreError> clear_log();

  // The ids of the records, in order.
  std::vector<std::int64_t> ids() const;

  // Where the log is.
  std::filesystem::path path() const { return folder_ / file_name_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Record {
    std::int64_t id;
    std::string json;
  };

  RecoveryLog(int folder_fd, std::filesystem::path folder, std::string file_name, SecretString passphrase,
              std::optional<int> work_factor);
  // Rewrites the file with the list, inside the span "update_encrypted_file".
  std::expected<void, CoreError> update_encrypted_file();
  std::expected<void, CoreError> write_encrypted_file();

  int folder_fd_;
  std::filesystem::path folder_;
  std::string file_name_;
  SecretString passphrase_;
  std::optional<int> work_factor_;
  std::vector<Record> operations_;
  std::string serialized_;
};

}  // namespace vk::lockdown_core
