/*
 * Turns an error code and its optional detail into one readable line: a fixed text is looked up by
 * code, then the detail is joined to it.
 */
#include "shell/error.h"

namespace vk::shell {
namespace {

// Returns string literals, which live as long as the program, so callers never free them. The
// switch has no default, which lets a compiler warn about an enumerator left without a text.
const char* fixed_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::WindowCreation: return "failed to create window";
    case ErrorCode::WindowNotFound: return "window not found";
    case ErrorCode::WebviewNotFound: return "webview not found";
    case ErrorCode::WebviewClosed: return "webview is closed";
    case ErrorCode::ChildAddition: return "failed to add webview to window";
    case ErrorCode::SizeRetrieval: return "failed to get size";
    case ErrorCode::ScaleFactorRetrieval: return "failed to get scale factor";
    case ErrorCode::MonitorRetrieval: return "failed to get monitors";
    // Mirrors the check in valid_event_name, where letters and digits are Unicode ones; change
    // both together.
    case ErrorCode::InvalidEventName:
      return "invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed";
    case ErrorCode::ChannelClosed: return "channel is closed";
    case ErrorCode::EventLoopEnded: return "the event loop has ended";
    case ErrorCode::SetupFailed: return "Failed to setup app";
    case ErrorCode::PluginSetupFailed: return "plugin setup failed";
    case ErrorCode::InvalidPath: return "invalid path";
    case ErrorCode::Io: return "i/o error";
    case ErrorCode::DuplicateLabel: return "label is already in use";
    case ErrorCode::Unavailable: return "not available";
    case ErrorCode::UpdaterSettings: return "invalid updater settings";
    case ErrorCode::UpdateRequest: return "update request failed";
    case ErrorCode::UpdateCheckStatus: return "update check failed with status";
    case ErrorCode::ReleaseInvalid: return "invalid release description";
    case ErrorCode::DownloadStatus: return "Download request failed with status";
    case ErrorCode::SignatureInvalid: return "signature verification failed";
    case ErrorCode::InstallFailed: return "update installation failed";
  }
  // Reached only by a value outside the cases above, such as a cast integer.
  return "unknown error";
}

}  // namespace

std::string Error::message() const {
  std::string text = fixed_message(code);
  // Unavailable with "cannot open a display" gives "not available: cannot open a display"; an
  // empty detail adds no colon.
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace vk::shell
