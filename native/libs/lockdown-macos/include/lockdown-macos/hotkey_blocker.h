#pragma once

// Swallows configured key combinations system-wide with a keyboard event tap on a thread of its
// own that runs a run loop. Hotkeys are texts such as "cmd+q": key names and modifier names of
// EVENT_KEYS_MAP joined by "+", in any case.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lockdown-shared/errors.h"
#include "macos-standin/event_tap.h"

namespace vk::lockdown_macos {

using lockdown_shared::OsInteractionError;

// A converted hotkey: the key code and the modifier flags that must all be held with it.
struct EventKey {
  std::int64_t keycode = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const EventKey&, const EventKey&) = default;
};

// Whether a key-down with this key code and these flags is one of `hotkeys`; further modifiers
// held at the same time do not prevent a match.
inline bool matches_any(std::span<const EventKey> hotkeys, std::int64_t keycode, std::uint64_t flags) {
  for (const auto& hotkey : hotkeys) {
    if (hotkey.keycode == keycode && (hotkey.flags & ~flags) == 0) return true;
  }
  return false;
}

class HotkeyBlocker {
 public:
  HotkeyBlocker() = default;
  HotkeyBlocker(const HotkeyBlocker&) = delete;
  HotkeyBlocker& operator=(const HotkeyBlocker&) = delete;
  ~HotkeyBlocker() { (void)stop(); }

  // Deletes the preference domain com.apple.CoreGraphics when its global key can be read.
  static asio::awaitable<std::expected<void, OsInteractionError>> reset_core_graphics_defaults();
  // KeyNotFound for a name outside the map; KeycodeEmpty for a hotkey without a key.
  static std::expected<std::vector<EventKey>, OsInteractionError> convert_hotkeys_to_event_keys(
      const std::vector<std::string>& hotkeys);

  // Installs a tap swallowing `hotkeys` in place of an earlier one, and returns once the tap is
  // enabled on its running loop, or with the error that kept it from being installed.
  std::expected<void, OsInteractionError> start(const std::vector<std::string>& hotkeys);
  // Removes the tap, if any; the tap thread ends even when its loop has not started running.
  std::expected<void, OsInteractionError> stop();

  struct Tap;

 private:
  std::shared_ptr<Tap> tap_;
};

}  // namespace vk::lockdown_macos
