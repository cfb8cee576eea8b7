#include <gtest/gtest.h>

#include "app-errors/logger_error.h"
#include "app-errors/updater_error.h"
#include "tracing/debug.h"

namespace vk::app_errors {
namespace {

TEST(LoggerError, MessagesAndDebugFormsCarryTheCause) {
  struct Case {
    Logger::Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {Logger::Kind::LayerCreationError, "Failed to create layer: denied \"x\"", R"(LayerCreationError("denied \"x\""))"},
      {Logger::Kind::AppLogDirectoryRetrievalError, "Failed to get app log dir path: denied \"x\"",
       R"(AppLogDirectoryRetrievalError("denied \"x\""))"},
      {Logger::Kind::CurrentExePathRetrievalError, "Failed to get current exe directory path: denied \"x\"",
       R"(CurrentExePathRetrievalError("denied \"x\""))"},
      {Logger::Kind::ClearFileError, "Failed to clear file: denied \"x\"", R"(ClearFileError("denied \"x\""))"},
  };
  for (const auto& c : cases) {
    const LoggerError error(c.kind, "denied \"x\"");
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(error), c.debug);
  }
}

TEST(UpdaterError, MessagesAndDebugForms) {
  struct Case {
    Updater::Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {Updater::Kind::UpdaterPlugin, "cause \"x\"", R"(UpdaterPlugin("cause \"x\""))"},
      {Updater::Kind::NoPendingUpdate, "There is no pending update", "NoPendingUpdate"},
      {Updater::Kind::InvalidUrl, "Invalid URL: cause \"x\"", R"(InvalidUrl("cause \"x\""))"},
      {Updater::Kind::FetchFailed, "Failed to fetch update", "FetchFailed"},
      {Updater::Kind::InstallFailed, "Failed to install update", "InstallFailed"},
      {Updater::Kind::PlatformNotSupported, "Platform not supported", "PlatformNotSupported"},
  };
  for (const auto& c : cases) {
    const UpdaterError error(c.kind, "cause \"x\"");
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(error), c.debug);
  }
}

}  // namespace
}  // namespace vk::app_errors
