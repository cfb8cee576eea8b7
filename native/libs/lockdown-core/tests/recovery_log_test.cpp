/*
 * Exercises RecoveryLog against real files: each test opens a log in its own temporary directory,
 * changes the list of started operations, and checks the bytes on disk, the decrypted JSON or the
 * captured trace events. Opening first tries the requested folder, then a per-user folder under
 * TMPDIR, and fails if neither will do. The fixture supplies both locations, and the two
 * parameterized suites spoil one or both before opening. Later tests cover rewriting: every change
 * replaces the whole encrypted document, and a failed change leaves the previous one readable.
 */
#include "lockdown-core/recovery_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "age_reader.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// Passed to every open here. In age's passphrase mode each step doubles the cost of deriving the
// key, so a small value keeps the many rewrites quick.
constexpr int kWorkFactor = 4;
constexpr std::string_view kName = "qz_recovery_log";

// Reads the entry itself through lstat, so a symbolic link would report its own mode, not its
// target's. The mask drops the file type and keeps the set-id and sticky bits, so comparing with
// 0700u also fails if one of those is set.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The temporary directory of the code under test points into the test's own folder.
class ScopedTempDirectory {
 public:
  // The environment belongs to the whole process, so the object has to live for as long as the
  // code under test may look up TMPDIR.
  explicit ScopedTempDirectory(const std::filesystem::path& path) { ::setenv("TMPDIR", path.c_str(), 1); }
  ~ScopedTempDirectory() { ::unsetenv("TMPDIR"); }
};

// Gives each test its own root with "data" as the requested folder and "tmp" as the temporary
// directory. Neither exists at first; a test that needs one beforehand creates it.
class RecoveryLogTest : public ::testing::Test {
 protected:
  RecoveryLog open_log() { return open_log(dir_ / "data"); }
  RecoveryLog open_log(const std::filesystem::path& folder) {
    auto log = RecoveryLog::open(folder, std::string(kName), kWorkFactor);
    EXPECT_TRUE(log.has_value()) << log.error().cause();
    return std::move(*log);
  }
  // The plaintext of the log, decrypted with its folder's passphrase.
  std::string plaintext(const RecoveryLog& log) {
    // Takes the passphrase from log.folder(), not from "data", so the helper also works after a
    // fallback.
    auto text = age::testing::decrypt(read_file(log.path()), read_file(log.folder() / "qz_recovery_log.passphrase"));
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
  }

  // Declared before temp_, which builds its path from it. Destruction runs the other way round, so
  // TMPDIR is unset before the directory goes.
  TempDir dir_;
  ScopedTempDirectory temp_{dir_ / "tmp"};
};

TEST_F(RecoveryLogTest, StartsEmptyInAPrivateFolderWithAPassphraseOfItsOwn) {
  const auto log = open_log();
  EXPECT_EQ(log.path(), dir_ / "data" / kName);
  // A new log is a file of zero bytes, not an encrypted empty list; the "[]" document only appears
  // once records have been added and rolled back.
  EXPECT_EQ(read_file(log.path()), "");
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(log.path()), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data/qz_recovery_log.passphrase"), 0600u);
  const auto passphrase = read_file(dir_ / "data/qz_recovery_log.passphrase");
  // Exactly 64 letters and digits, so a trailing newline in the file would fail both this check
  // and the next.
  EXPECT_EQ(passphrase.size(), 64u);
  EXPECT_EQ(passphrase.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
}

TEST_F(RecoveryLogTest, ReopeningKeepsThePassphraseAndMovesTheLastNonEmptyLogAside) {
  std::string first_document;
  {
    // The inner scope ends this log before the folder is opened again, as a restart would.
    auto log = open_log();
    ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
    first_document = read_file(log.path());
  }
  const auto passphrase = read_file(dir_ / "data/qz_recovery_log.passphrase");
  // The returned log is dropped at once: opening alone moves the old document to ".prev" and
  // leaves an empty file in its place.
  open_log();
  EXPECT_EQ(read_file(dir_ / "data" / kName), "");
  EXPECT_EQ(read_file(dir_ / "data/qz_recovery_log.prev"), first_document);
  // An empty log is not worth keeping: the earlier record stays.
  open_log();
  // The open just above found an empty log. Had it been moved too, ".prev" would now be empty and
  // the record of operation 1 lost.
  EXPECT_EQ(read_file(dir_ / "data/qz_recovery_log.prev"), first_document);
  EXPECT_EQ(read_file(dir_ / "data/qz_recovery_log.passphrase"), passphrase);
}

TEST_F(RecoveryLogTest, UsesASuppliedPassphrase) {
  // Has the length and alphabet of a generated passphrase, so it is accepted and used; compare the
  // malformed one further down, which causes a fallback.
  const std::string supplied(64, 'k');
  std::filesystem::create_directories(dir_ / "data");
  write_file(dir_ / "data/qz_recovery_log.passphrase", supplied);
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(7, R"({"id":"7"})"));
  EXPECT_EQ(age::testing::decrypt(read_file(log.path()), supplied), R"([{"id":"7"}])");
}

TEST_F(RecoveryLogTest, TightensAnOpenFolder) {
  // The mode given at creation depends on the umask, so the chmod that follows sets 0755
  // explicitly and the folder is certain to start out too open.
  std::filesystem::create_directories(dir_ / "data");
  ::chmod((dir_ / "data").c_str(), 0755);
  open_log();
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
}

TEST_F(RecoveryLogTest, ReplacesALinkAtTheLogsNameWithoutWritingThroughIt) {
  std::filesystem::create_directories(dir_ / "data");
  write_file(dir_ / "target", "not ours");
  // The first argument is what the link points to, the second is the link. Writing through it
  // would overwrite "target", whose text is checked after the log was opened and written.
  std::filesystem::create_symlink(dir_ / "target", dir_ / "data" / kName);
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
  EXPECT_EQ(read_file(dir_ / "target"), "not ours");
  EXPECT_EQ(plaintext(log), R"([{"id":"1"}])");
  // The temporary file used for the rewrite must not be left behind once the write succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/qz_recovery_log.tmp"));
}

// Folders that cannot hold the log: it goes to this user's fallback folder under the temporary
// directory instead.
struct Unusable {
  // Becomes the suffix of the test's name, for which GoogleTest accepts letters, digits and
  // underscores.
  std::string_view name;
  // Gets the requested folder, which does not exist yet, and the test's root for anything else it
  // needs. A plain function pointer suffices because the lambdas capture nothing.
  void (*prepare)(const std::filesystem::path& folder, const std::filesystem::path& dir);
  std::string_view warning;
};

// Expected when the folder itself is refused: a regular file, a link or another owner. The other
// warning belongs to a folder that is accepted but holds a passphrase file that is not.
constexpr std::string_view kFolderWarning = "failed to access recovery log folder, switching to temp folder";
constexpr std::string_view kFileWarning = "failed to access or create recovery file, trying in temp dir";

// Makes `path` belong to another user; false where this process may not.
bool give_away(const std::filesystem::path& path) { return ::lchown(path.c_str(), 4242, 4242) == 0; }

class UnusableFolder : public RecoveryLogTest, public ::testing::WithParamInterface<Unusable> {
 protected:
  // Must match the path the library builds. For effective user 1000 it is
  // "tmp/vornekal-recovery-1000", so users sharing a temporary directory get different folders.
  std::filesystem::path fallback() const { return dir_ / "tmp" / fmt::format("vornekal-recovery-{}", ::geteuid()); }
};

TEST_P(UnusableFolder, FallsBackToThisUsersOwnFolderAndSaysWhich) {
  std::filesystem::create_directories(dir_ / "tmp");
  GetParam().prepare(dir_ / "data", dir_.path());
  // GTEST_SKIP inside prepare only returns from that lambda, so the test has to stop here by
  // itself.
  if (::testing::Test::IsSkipped()) return;
  tracing::testing::ScopedCapture capture;
  auto log = open_log();
  // Taken before anything is written to the log, so the count below covers opening alone: the
  // reason for the fallback first, then the folder chosen.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, tracing::Level::warn);
  EXPECT_EQ(events[0].message, GetParam().warning);
  EXPECT_EQ(events[1].level, tracing::Level::info);
  EXPECT_EQ(events[1].message, "recovery log folder");
  EXPECT_EQ(events[1].field("folder"), fallback().string());
  EXPECT_EQ(log.folder(), fallback());
  EXPECT_EQ(mode_of(log.folder()), 0700u);
  ASSERT_TRUE(log.operation_started(3, R"({"id":"3"})"));
  EXPECT_EQ(plaintext(log), R"([{"id":"3"}])");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnusableFolder,
    ::testing::Values(Unusable{"regular_file", [](const auto& folder, const auto&) { write_file(folder, "a file"); },
                               kFolderWarning},
                      Unusable{"link",
                               [](const auto& folder, const auto& dir) {
                                 // The link leads to an existing directory, so it is refused for
                                 // being a link and not for a missing target.
                                 std::filesystem::create_directories(dir / "elsewhere");
                                 std::filesystem::create_symlink(dir / "elsewhere", folder);
                               },
                               kFolderWarning},
                      Unusable{"another_users_folder",
                               [](const auto& folder, const auto&) {
                                 std::filesystem::create_directories(folder);
                                 if (!give_away(folder)) GTEST_SKIP() << "needs the right to change owners";
                               },
                               kFolderWarning},
                      Unusable{"malformed_passphrase",
                               [](const auto& folder, const auto&) {
                                 std::filesystem::create_directories(folder);
                                 // Six characters including the newline instead of 64. The folder
                                 // itself is fine, hence the warning about the file.
                                 write_file(folder / "qz_recovery_log.passphrase", "short\n");
                               },
                               kFileWarning},
                      Unusable{"another_users_passphrase",
                               [](const auto& folder, const auto&) {
                                 std::filesystem::create_directories(folder);
                                 // The content is the same as in the test that accepts a supplied
                                 // passphrase, so the owner alone makes the difference.
                                 write_file(folder / "qz_recovery_log.passphrase", std::string(64, 'k'));
                                 if (!give_away(folder / "qz_recovery_log.passphrase"))
                                   GTEST_SKIP() << "needs the right to change owners";
                               },
                               kFileWarning}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoveryLogTest, TheFallbackFolderIsTheSameOnEveryStartAndKeepsThePreviousLog) {
  // Stays a regular file throughout, so both opens have to fall back.
  write_file(dir_ / "data", "a file");
  std::filesystem::create_directories(dir_ / "tmp");
  std::string first_document;
  std::filesystem::path first_folder;
  {
    auto log = open_log();
    ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
    first_document = read_file(log.path());
    first_folder = log.folder();
  }
  const auto log = open_log();
  EXPECT_EQ(log.folder(), first_folder);
  EXPECT_EQ(read_file(log.path()), "");
  EXPECT_EQ(read_file(log.folder() / "qz_recovery_log.prev"), first_document);
  // Still readable: the passphrase stayed too.
  EXPECT_EQ(age::testing::decrypt(first_document, read_file(log.folder() / "qz_recovery_log.passphrase")),
            R"([{"id":"1"}])");
  // One entry after two starts: the second reused the folder instead of adding another beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "tmp"), std::filesystem::directory_iterator{}), 1);
}

// A fallback folder that is not ours is never used.
struct Hijacked {
  std::string_view name;
  // Returns false when the owner could not be changed. The test body then does the skipping, so no
  // IsSkipped check is needed here.
  bool (*prepare)(const std::filesystem::path& fallback, const std::filesystem::path& dir);
};

class HijackedFallback : public RecoveryLogTest, public ::testing::WithParamInterface<Hijacked> {};

TEST_P(HijackedFallback, IsRefused) {
  // Rules out the first choice, so that opening gets as far as the prepared fallback.
  write_file(dir_ / "data", "a file");
  const auto fallback = dir_ / "tmp" / fmt::format("vornekal-recovery-{}", ::geteuid());
  std::filesystem::create_directories(dir_ / "tmp");
  if (!GetParam().prepare(fallback, dir_.path())) GTEST_SKIP() << "needs the right to change owners";
  tracing::testing::ScopedCapture capture;
  const auto log = RecoveryLog::open(dir_ / "data", std::string(kName), kWorkFactor);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "recovery log operation failed");
  EXPECT_EQ(capture.events().back().message, "failed to access or create recovery file in temp dir");
  // For the link, this shows that no log was created in the directory behind it. The other case
  // has no "elsewhere", so there it holds trivially.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / kName));
}

INSTANTIATE_TEST_SUITE_P(Folders, HijackedFallback,
                         ::testing::Values(Hijacked{"another_users_folder",
                                                    [](const auto& fallback, const auto&) {
                                                      std::filesystem::create_directories(fallback);
                                                      return give_away(fallback);
                                                    }},
                                           Hijacked{"link",
                                                    [](const auto& fallback, const auto& dir) {
                                                      std::filesystem::create_directories(dir / "elsewhere");
                                                      std::filesystem::create_symlink(dir / "elsewhere", fallback);
                                                      // Creating a link needs no special rights, so this
                                                      // case is not skipped.
                                                      return true;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoveryLogTest, FailsWhenNoFolderCanBeUsed) {
  write_file(dir_ / "data", "a file");
  // TMPDIR now names a regular file, so no fallback folder can be made below it.
  write_file(dir_ / "tmp", "a file too");
  tracing::testing::ScopedCapture capture;
  const auto log = RecoveryLog::open(dir_ / "data", std::string(kName), kWorkFactor);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "recovery log operation failed");
  // The message is the same for every failure; the cause is what names the folder that was asked
  // for.
  EXPECT_NE(log.error().cause().find((dir_ / "data").string()), std::string::npos) << log.error().cause();
  EXPECT_EQ(capture.events().back().message, "failed to access or create recovery file in temp dir");
}

TEST_F(RecoveryLogTest, RollingBackRewritesTheWholeList) {
  auto log = open_log();
  // Longer than the record that remains, so a rewrite that left old bytes at the end would show up
  // when decrypting.
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1","name":"a much longer record than the other"})"));
  ASSERT_TRUE(log.operation_started(2, R"({"id":"2"})"));
  EXPECT_EQ(log.operation_rolled_back(1), true);
  EXPECT_EQ(plaintext(log), R"([{"id":"2"}])");
  EXPECT_EQ(log.operation_rolled_back(2), true);
  // Rolling back the last record still writes an encrypted document holding an empty list, whereas
  // clear_log leaves a file of zero bytes.
  EXPECT_EQ(plaintext(log), "[]");
  ASSERT_TRUE(log.clear_log());
  EXPECT_EQ(read_file(log.path()), "");
}

TEST_F(RecoveryLogTest, DuplicatesAreKeptAndRemovedOneAtATime) {
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(5, R"({"id":"5","n":1})"));
  ASSERT_TRUE(log.operation_started(5, R"({"id":"5","n":2})"));
  // Removes the oldest match only: of n 1 and n 2 under id 5, n 2 remains.
  EXPECT_EQ(log.operation_rolled_back(5), true);
  EXPECT_EQ(plaintext(log), R"([{"id":"5","n":2}])");
}

TEST_F(RecoveryLogTest, UnknownIdLeavesTheFileAsItIs) {
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
  const auto before = read_file(log.path());
  tracing::testing::ScopedCapture capture;
  // The result tells whether a record was found: false here, true in the tests above. An unknown
  // id is a warning in the log, not an error.
  EXPECT_EQ(log.operation_rolled_back(99), false);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "no recovery log entry found for rolled back operation");
  EXPECT_EQ(capture.events()[0].field("id"), "99");
  // Comparing raw bytes is enough to show that no write took place, since even a rewrite of the
  // same list would give different ciphertext.
  EXPECT_EQ(read_file(log.path()), before);
}

TEST_F(RecoveryLogTest, EveryRewriteIsFreshlyEncrypted) {
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
  const auto first = read_file(log.path());
  ASSERT_TRUE(log.operation_started(2, R"({"id":"2"})"));
  // The list is back to record 1 alone, as when the first bytes were read, so a difference can
  // only come from the encryption.
  ASSERT_TRUE(log.operation_rolled_back(2));
  EXPECT_NE(read_file(log.path()), first);
  EXPECT_EQ(plaintext(log), R"([{"id":"1"}])");
}

TEST_F(RecoveryLogTest, AFailedWriteLeavesTheOldDocumentWhole) {
  auto log = open_log();
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
  // A folder where the temporary file goes makes the rewrite fail (even for root).
  std::filesystem::create_directories(log.folder() / "qz_recovery_log.tmp/blocker");
  const auto failed = log.operation_started(2, R"({"id":"2"})");
  // Clears the way before the next write. The result was kept in a variable so that this happens
  // ahead of the assertions.
  std::filesystem::remove_all(log.folder() / "qz_recovery_log.tmp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "recovery log operation failed");
  EXPECT_EQ(plaintext(log), R"([{"id":"1"}])");  // the old document, whole
  // The record stays in the list; the next write brings the file up to date.
  ASSERT_TRUE(log.operation_started(3, R"({"id":"3"})"));
  // Record 2 shows up although its own call failed: the list in memory had already taken it, and
  // each write stores the whole list.
  EXPECT_EQ(plaintext(log), R"([{"id":"1"},{"id":"2"},{"id":"3"}])");
}

}  // namespace
}  // namespace vk::lockdown_core
