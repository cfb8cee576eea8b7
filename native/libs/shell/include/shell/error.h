#pragma once
// The shell's one error type: a fixed message per variant, with the cause as detail.

#include <string>

namespace vk::shell {

enum class ErrorCode {
  WindowCreation,        // the back end could not build a window
  WindowNotFound,        // no window carries the label
  WebviewNotFound,       // no web view carries the label
  WebviewClosed,         // the web view was closed
  ChildAddition,         // a web view could not be attached to its window
  SizeRetrieval,         // a size could not be read
  ScaleFactorRetrieval,  // the scale factor could not be read
  MonitorRetrieval,      // the monitors could not be listed
  InvalidEventName,      // an event name outside the allowed characters
  ChannelClosed,         // the page that owned a channel is gone
  EventLoopEnded,        // the main thread no longer runs its loop
  SetupFailed,           // the setup step failed
  PluginSetupFailed,     // a plugin's own setup failed
  InvalidPath,           // a path from outside is not a single file name
  Io,                    // a file operation failed
  DuplicateLabel,        // a window or web view with the label exists already
  Unavailable,           // the platform cannot provide what was asked
  UpdaterSettings,       // the updater is not registered or its settings are unusable
  UpdateRequest,         // an update request did not complete
  UpdateCheckStatus,     // the update feed answered an error status
  ReleaseInvalid,        // the update feed's answer is not a usable release description
  DownloadStatus,        // the package download answered an error status
  SignatureInvalid,      // the package's signature does not verify
  InstallFailed,         // the package could not be put in place
};

struct Error {
  ErrorCode code;
  std::string detail;

  // The display text: the variant's fixed message, followed by the detail when there is one.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

}  // namespace vk::shell
