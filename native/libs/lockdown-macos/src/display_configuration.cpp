/*
 * Takes over the displays other than the main one, and asks through the display configuration
 * channel for an abort when the setup is not acceptable or changes later. capture() looks for
 * mirroring and Sidecar, restricts the presentation options, captures the displays and registers
 * display_callback(); release() undoes these steps and also cleans up after a capture that failed
 * halfway. An abort is only a message to the channel's receiver, so the code that sends it carries
 * on.
 */
#include "lockdown-macos/display_configuration.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "tracing/tracing.h"

namespace vk::lockdown_macos {
namespace {

constexpr std::string_view kTarget = "lockdown_macos::display_configuration";
constexpr std::string_view kSidecarName = "Sidecar Display (AirPlay)";

namespace channel = lockdown_shared::display_configuration_channel;

// One bit per entry, in rising order, which is also the order of the names in the debug text: 0x12
// gives "MovedFlag | AddFlag".
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 11> kFlagNames = {{
    {0x1, "BeginConfigurationFlag"},
    {0x2, "MovedFlag"},
    {0x4, "SetMainFlag"},
    {0x8, "SetModeFlag"},
    {0x10, "AddFlag"},
    {0x20, "RemoveFlag"},
    {0x100, "EnabledFlag"},
    {0x200, "DisabledFlag"},
    {0x400, "MirrorFlag"},
    {0x800, "UnMirrorFlag"},
    {0x1000, "DesktopShapeChangedFlag"},
}};

std::vector<DisplayId> display_ids() {
  std::vector<DisplayId> ids;
  for (const auto& screen : macos_standin::displays().screens()) ids.push_back(Display::get_display_id(screen));
  return ids;
}

std::optional<DisplayId> main_display_id() {
  const auto main = macos_standin::displays().main_screen();
  if (!main) return std::nullopt;
  return Display::get_display_id(*main);
}

std::string cg_error_text(CGError code) { return fmt::format("CGError({})", code); }

}  // namespace

void write_debug(tracing::DebugWriter& w, const DisplayFlagsDebug& flags) {
  std::string names;
  for (const auto& [bit, name] : kFlagNames) {
    if ((flags.flags & bit) == 0) continue;
    if (!names.empty()) names += " | ";
    names += name;
  }
  // Reached when none of the bits has a name, so 0x40 is written as a hex number. An unnamed bit
  // beside a named one does not show.
  if (names.empty()) names = fmt::format("0x{:X}", flags.flags);
  w.raw("CGDisplayChangeSummaryFlags(").raw(names).raw(")");
}

CGError log_if_err(CGError code, std::source_location location) {
  if (code != macos_standin::kCGErrorSuccess) {
    VK_ERROR(
        kTarget, "macOS CoreGraphics error", tracing::debug_field("err", cg_error_text(code)),
        tracing::field("location", fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column())));
  }
  // Handed back unchanged, so that a call can be wrapped in this function and its result still be
  // tested.
  return code;
}

void Display::send_abort_message(std::string reason) {
  if (auto sent = channel::get_sender().send(channel::Message::abort(std::move(reason))); !sent) {
    VK_ERROR(kTarget, "send on display configuration channel failed",
             tracing::display_field("error", sent.error().to_string()));
  }
}

void Display::display_callback(DisplayId, std::uint32_t flags, void*) {
  const auto span = VK_INFO_SPAN(kTarget, "display_callback");
  const auto entered = span.enter();
  // The system announces a change before it happens with this flag and calls again afterwards with
  // what changed. Only the second call leads to an abort.
  if (flags & macos_standin::kCGDisplayBeginConfigurationFlag) return;
  send_abort_message("display configuration changed: " + tracing::debug_string(DisplayFlagsDebug{flags}));
}

channel::CaptureOutcome Display::capture() {
  auto& displays = macos_standin::displays();
  const auto screens = displays.screens();
  for (const auto id : display_ids()) {
    if (displays.is_in_mirror_set(id)) {
      send_abort_message("display in mirror set found");
      break;
    }
  }
  for (const auto& screen : screens) {
    if (screen.localized_name == kSidecarName) {
      send_abort_message("sidecar display found");
      break;
    }
  }
  // Without a main screen there is no display to leave usable.
  const auto main = main_display_id();
  if (!main) return std::unexpected(std::string("no main screen"));

  displays.set_presentation_options(kCapturedPresentationOptions);
  // Keeps the first failure as the reported reason; the loop goes on, and later failures are only
  // logged.
  std::optional<std::string> failure;
  for (const auto id : display_ids()) {
    if (id == *main) continue;
    if (const auto code = log_if_err(displays.capture(id)); code != macos_standin::kCGErrorSuccess && !failure) {
      failure = fmt::format("failed to capture display {}: {}", id, cg_error_text(code));
    }
  }
  const auto registered = log_if_err(displays.register_reconfiguration_callback(&Display::display_callback, nullptr));
  if (registered != macos_standin::kCGErrorSuccess && !failure) {
    failure = "failed to watch the display configuration: " + cg_error_text(registered);
  }
  if (failure) {
    // A half-done capture is put back: the operation fails and is not stopped.
    release();
    return std::unexpected(std::move(*failure));
  }
  VK_INFO(kTarget, "Displays captured successfully.");
  return {};
}

void Display::release() {
  auto& displays = macos_standin::displays();
  displays.set_presentation_options(0);
  const auto main = main_display_id();
  for (const auto id : display_ids()) {
    // If there is no main screen at this point, no display is skipped and each one is released.
    if (main && id == *main) continue;
    // After a failed capture() this may reach displays that were never captured, so an error is
    // logged and does not stop the loop.
    log_if_err(displays.release(id));
  }
  log_if_err(displays.remove_reconfiguration_callback(&Display::display_callback, nullptr));
  VK_INFO(kTarget, "Displays released successfully.");
}

}  // namespace vk::lockdown_macos
