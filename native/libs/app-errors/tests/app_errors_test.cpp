/*
 * Checks the tables of the logger, updater and web view errors through the two texts they produce:
 * the message and the debug form. Each test builds an error from a kind and one fixed cause, then
 * compares both texts with literals. A row out of step with its enum shows up as the text of
 * another kind.
 */
#include <gtest/gtest.h>

#include "app-errors/logger_error.h"
#include "app-errors/updater_error.h"
#include "app-errors/webview_error.h"
#include "tracing/debug.h"

namespace vk::app_errors {
namespace {

// The cause contains quotes to tell the two forms apart: the message keeps them as they are, while
// the debug form wraps the cause in quotes and escapes those inside.
TEST(LoggerError, MessagesAndDebugFormsCarryTheCause) {
  struct Case {
    Logger::Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {Logger::Kind::LayerCreationError, "Failed to create layer: denied \"x\"",
       R"(LayerCreationError("denied \"x\""))"},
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

// Covers both sorts of row, with and without a cause.
TEST(UpdaterError, MessagesAndDebugForms) {
  struct Case {
    Updater::Kind kind;
    const char* message;
    const char* debug;
  };
  // UpdaterPlugin adds no prefix, so its message is exactly the cause; its debug form still names
  // the variant.
  const Case cases[] = {
      {Updater::Kind::UpdaterPlugin, "cause \"x\"", R"(UpdaterPlugin("cause \"x\""))"},
      {Updater::Kind::NoPendingUpdate, "There is no pending update", "NoPendingUpdate"},
      {Updater::Kind::InvalidUrl, "Invalid URL: cause \"x\"", R"(InvalidUrl("cause \"x\""))"},
      {Updater::Kind::FetchFailed, "Failed to fetch update", "FetchFailed"},
      {Updater::Kind::InstallFailed, "Failed to install update", "InstallFailed"},
      {Updater::Kind::PlatformNotSupported, "Platform not supported", "PlatformNotSupported"},
  };
  for (const auto& c : cases) {
    // The cause is passed for kinds that do not show it too. NoPendingUpdate must drop it and
    // print the bare name, without parentheses.
    const UpdaterError error(c.kind, "cause \"x\"");
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(error), c.debug);
  }
}

// The table has a row for each of the 19 kinds; a new kind needs its row here as well, since
// nothing ties the length of this list to the enum.
TEST(WebviewError, EveryVariantHasItsMessageAndDebugForm) {
  using K = Webview::Kind;
  struct Case {
    K kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {K::WebviewCreation, "Error creating webview", "WebviewCreation"},
      {K::WebviewClosing, "Error closing webview", "WebviewClosing"},
      {K::WebviewClosingAll, "Error closing all webviews", "WebviewClosingAll"},
      {K::DisplayModeUpdate, "Error updating display mode", "DisplayModeUpdate"},
      {K::NavigationForward, "Error navigating forward", "NavigationForward"},
      {K::NavigationBack, "Error navigating back", "NavigationBack"},
      {K::WindowCreation, "Error creating window: boom", R"(WindowCreation("boom"))"},
      {K::ChildAddition, "Error adding child to window: boom", R"(ChildAddition("boom"))"},
      {K::WebviewRetrieval, "Error retrieving webview by label", "WebviewRetrieval"},
      {K::WebviewShow, "Error showing webview by label: boom", R"(WebviewShow("boom"))"},
      {K::WebviewClosure, "Error closing webview by label: boom", R"(WebviewClosure("boom"))"},
      {K::ExecuteScript, "Error executing script in webview by label: boom", R"(ExecuteScript("boom"))"},
      {K::UrlRetrieval, "Error getting webview URL: boom", R"(UrlRetrieval("boom"))"},
      {K::UrlParse, "Error parsing URL: boom", R"(UrlParse("boom"))"},
      {K::WindowScaleFactorRetrieval, "Error retrieving window scale factor: boom",
       R"(WindowScaleFactorRetrieval("boom"))"},
      {K::WindowSizeRetrieval, "Error retrieving window size: boom", R"(WindowSizeRetrieval("boom"))"},
      {K::WebviewSizeSetting, "Error setting webview size: boom", R"(WebviewSizeSetting("boom"))"},
      {K::WebviewBuilderCreation, "Error creating webview builder", "WebviewBuilderCreation"},
      {K::WebviewURLNavigation, "Error navigating to url: boom", R"(WebviewURLNavigation("boom"))"},
  };
  for (const auto& c : cases) {
    // Every kind gets "boom", so a row wrongly marked as having no cause, or the reverse, changes
    // at least the debug form and fails here.
    const WebviewError error(c.kind, "boom");
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(error), c.debug);
  }
}

}  // namespace
}  // namespace vk::app_errors
