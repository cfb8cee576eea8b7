// Debian's age tool reads the recovery log with the installation's passphrase.
#include <gtest/gtest.h>

#include "age_tool.h"
#include "lockdown-core/recovery_log.h"
#include "test-files/test_files.h"

namespace vk::lockdown_core {
namespace {

using test_files::read_file;
using test_files::TempDir;

TEST(AgeInterop, AgeDecryptsTheRecoveryLogWithTheInstallationsPassphrase) {
  TempDir dir;
  // The log stays open while the tool reads it, so each call must have put its whole document on
  // disk before returning.
  auto log = RecoveryLog::open(dir / "data", "qz_recovery_log", 6).value();
  ASSERT_TRUE(log.operation_started(1, R"({"id":"1"})"));
  ASSERT_TRUE(log.operation_started(2, R"({"id":"2"})"));
  // Taking out record 1 leaves a list of one, so the text expected below also proves that age sees
  // the last rewrite.
  ASSERT_TRUE(log.operation_rolled_back(1));
  const auto passphrase = read_file(dir / "data/qz_recovery_log.passphrase");
  ASSERT_EQ(age::testing::run_age_decrypt(log.path(), dir / "plain", passphrase), 0);
  EXPECT_EQ(read_file(dir / "plain"), R"([{"id":"2"}])");
}

}  // namespace
}  // namespace vk::lockdown_core
