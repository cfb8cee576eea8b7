#pragma once

// The display side of the display-configuration measure, run by the bridge's display watcher on
// the main thread: capture every display but the main screen's, hide the Dock and the menu bar
// and switch off process switching, and abort the operation on a mirrored display, a Sidecar
// display or any later change of the display configuration.

#include <cstdint>
#include <source_location>
#include <string>

#include "lockdown-shared/display_configuration_channel.h"
#include "macos-standin/displays.h"
#include "tracing/debug.h"

namespace vk::lockdown_macos {

using macos_standin::CGError;
using macos_standin::DisplayId;

// The presentation options while captured: hide the Dock and the menu bar; disable the Apple
// menu, process switching, force quit, session termination, hiding the application, and the
// menu bar's transparency.
inline constexpr std::uint64_t kCapturedPresentationOptions = 0x13fa;

// Names the set bits of CoreGraphics display-change flags in debug form.
struct DisplayFlagsDebug {
  std::uint32_t flags = 0;
};
void write_debug(tracing::DebugWriter& w, const DisplayFlagsDebug& flags);

class Display {
 public:
  // Main thread only. Sends one Abort for a display in a mirror set and one for a Sidecar
  // display, then captures the other displays and watches for changes. Fails, after putting
  // back what it did, when there is no main screen or a display or the watch could not be set
  // up; only then is "Displays captured successfully." not logged.
  static lockdown_shared::display_configuration_channel::CaptureOutcome capture();
  // Main thread only. Undoes capture(); errors are logged.
  static void release();

  static DisplayId get_display_id(const macos_standin::Screen& screen) { return screen.id; }
  // Sends Abort(reason) on the channel; a failed send is logged.
  static void send_abort_message(std::string reason);
  // The reconfiguration callback: every change but the notice that precedes one aborts.
  static void display_callback(DisplayId display, std::uint32_t flags, void* user_info);
};

// Logs a CoreGraphics error code other than success with the caller's location; returns it.
CGError log_if_err(CGError code, std::source_location location = std::source_location::current());

}  // namespace vk::lockdown_macos
