/*
 * Blocks chosen key combinations by swallowing their key-down events in an event tap. start()
 * turns names such as "cmd+q" into key codes and modifier masks, then runs the tap in a run loop
 * on a detached thread and waits until that loop is running or the setup has failed. stop()
 * reaches the thread through the shared Tap and asks its loop to end. The same class can also
 * delete the user's stored CoreGraphics defaults through the `defaults` tool.
 */
#include "lockdown-macos/hotkey_blocker.h"

#include <unicode/unistr.h>

#include <array>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "lockdown-macos/defaults.h"
#include "macos-standin/run_loop.h"
#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace vk::lockdown_macos {

using Kind = OsInteractionError::Kind;

namespace {

constexpr std::string_view kTarget = "lockdown_macos::hotkey_blocker";

struct KeyCode {
  std::int64_t value;
};
// A modifier bit. A hotkey may name several, which are combined with OR, whereas a KeyCode stands
// for one key.
struct FlagMask {
  std::uint64_t value;
};
using EventKeyPart = std::variant<KeyCode, FlagMask>;

struct EventKeyEntry {
  std::string_view name;
  EventKeyPart key;
};

// EVENT_KEYS_MAP: every name a hotkey may use, in lower case.
EventKeyEntry key(std::string_view name, std::int64_t code) { return {name, KeyCode{code}}; }
EventKeyEntry flag(std::string_view name, std::uint64_t mask) { return {name, FlagMask{mask}}; }

const std::array<EventKeyEntry, 32> kEventKeys = {
    key("a", 0),
    key("s", 1),
    key("d", 2),
    key("f", 3),
    key("h", 4),
    key("g", 5),
    key("z", 6),
    key("x", 7),
    key("c", 8),
    key("v", 9),
    key("b", 11),
    key("q", 12),
    key("w", 13),
    key("e", 14),
    key("r", 15),
    key("y", 16),
    key("t", 17),
    key("o", 31),
    key("u", 32),
    key("i", 34),
    key("p", 35),
    key("l", 37),
    key("j", 38),
    key("k", 40),
    key("n", 45),
    key("m", 46),
    key("tab", 48),
    key("esc", 53),
    flag("cmd", 0x100000),
    flag("opt", 0x80000),
    flag("shift", 0x20000),
    flag("ctrl", 0x40000),
};

// Returns null for an unknown name, the empty one included. Names are compared exactly, so the
// caller lower-cases them first.
const EventKeyPart* find_event_key(std::string_view name) {
  for (const auto& entry : kEventKeys) {
    if (entry.name == name) return &entry.key;
  }
  return nullptr;
}

// Full Unicode lower-casing.
std::string lower_case(const std::string& text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(lowered);
  return lowered;
}

}  // namespace

// What the tap thread and stop() share; the thread fills in its run loop before start() returns.
struct HotkeyBlocker::Tap {
  std::mutex mutex;
  std::shared_ptr<macos_standin::RunLoop> run_loop;
};

asio::awaitable<std::expected<void, OsInteractionError>> HotkeyBlocker::reset_core_graphics_defaults() {
  // Nothing to reset when the global key cannot be read.
  auto read = defaults({"read", "-g", "com.apple.CoreGraphics"});
  if (!co_await run_to_end(std::move(read))) co_return std::expected<void, OsInteractionError>();
  auto remove = defaults({"delete", "com.apple.CoreGraphics"});
  if (auto deleted = co_await run_to_end(std::move(remove)); !deleted) {
    co_return std::unexpected(OsInteractionError(Kind::ResetCoreGraphicsFailed, deleted.error().message()));
  }
  co_return std::expected<void, OsInteractionError>();
}

std::expected<std::vector<EventKey>, OsInteractionError> HotkeyBlocker::convert_hotkeys_to_event_keys(
    const std::vector<std::string>& hotkeys) {
  std::vector<EventKey> converted;
  for (const auto& hotkey : hotkeys) {
    const auto lowered = lower_case(hotkey);
    // Optional rather than 0 for "none yet", because 0 is the real key code of "a".
    std::optional<std::int64_t> keycode;
    std::uint64_t flags = 0;
    for (std::size_t begin = 0;;) {
      // Without a further '+' the part runs to the end of the text. "Cmd+Shift+Q" yields the flags
      // 0x100000 | 0x20000 = 0x120000 and the key code 12. A trailing '+' leaves an empty last
      // part, which fails as KeyNotFound.
      const auto end = std::min(lowered.find('+', begin), lowered.size());
      const auto part = std::string_view(lowered).substr(begin, end - begin);
      const auto* found = find_event_key(part);
      if (!found) return std::unexpected(OsInteractionError(Kind::KeyNotFound, std::string(part)));
      if (const auto* key = std::get_if<KeyCode>(found))
        keycode = key->value;
      else
        flags |= std::get<FlagMask>(*found).value;
      if (end == lowered.size()) break;
      begin = end + 1;
    }
    // A hotkey made of modifiers alone has no key to block.
    if (!keycode) return std::unexpected(OsInteractionError(Kind::KeycodeEmpty, hotkey));
    converted.push_back({*keycode, flags});
  }
  return converted;
}

std::expected<void, OsInteractionError> HotkeyBlocker::start(const std::vector<std::string>& hotkeys) {
  // Converted before the old tap is stopped, so a bad name leaves a running block in place.
  auto converted = convert_hotkeys_to_event_keys(hotkeys);
  if (!converted) return std::unexpected(converted.error());
  (void)stop();

  auto tap = std::make_shared<Tap>();
  std::promise<std::optional<OsInteractionError>> outcome;
  auto started = outcome.get_future();
  try {
    std::thread([tap, keys = std::move(*converted), outcome = std::move(outcome)]() mutable {
      // The callback reaches its own tap through this slot, filled before the loop runs.
      auto self = std::make_shared<std::weak_ptr<macos_standin::EventTap>>();
      // The callback holds its tap by weak pointer, since a strong one would make the tap keep
      // itself alive.
      auto event_tap = macos_standin::create_event_tap(
          std::uint64_t{1} << macos_standin::kCGEventKeyDown,
          [keys = std::move(keys), self](macos_standin::KeyEvent& event) {
            if (event.type == macos_standin::kCGEventTapDisabledByTimeout ||
                event.type == macos_standin::kCGEventTapDisabledByUserInput) {
              // The system turned the tap off (a slow callback, or user input): the block must
              // hold for the whole exam, so it goes straight back on.
              if (const auto tap = self->lock()) tap->enable(true);
              return;
            }
            // An event turned into the null type does not reach applications as a key press.
            if (matches_any(keys, event.keycode, event.flags)) event.type = macos_standin::kCGEventNull;
          });
      if (!event_tap) return outcome.set_value(OsInteractionError(Kind::EventTapCreation));
      *self = event_tap;
      const auto source = macos_standin::create_run_loop_source(event_tap);
      if (!source) return outcome.set_value(OsInteractionError(Kind::RunLoopSourceCreation));
      auto loop = macos_standin::RunLoop::current();
      macos_standin::add_source(loop, source);
      event_tap->enable(true);
      {
        // Stored before the loop reports success, so a stop() that follows a successful start()
        // finds it.
        std::lock_guard lock(tap->mutex);
        tap->run_loop = loop;
      }
      // Reported from inside the running loop, so that the tap sees every key from then on.
      loop->perform([&outcome] { outcome.set_value(std::nullopt); });
      // Blocks until stop() ends the loop. The callback queued above refers to `outcome`, which
      // belongs to this thread's function and so outlives the run.
      loop->run();
      event_tap->enable(false);
    }).detach();
  } catch (const std::system_error& error) {
    VK_ERROR(kTarget, "failed to start the event tap thread", tracing::field("err", std::string(error.what())));
    return std::unexpected(OsInteractionError(Kind::EventTapCreation));
  }
  std::optional<OsInteractionError> failure;
  // Waits for the one value the thread sets, either a setup error or success. block_in_place()
  // tells the runtime that this thread is about to block.
  runtime::block_in_place([&] { failure = started.get(); });
  if (failure) return std::unexpected(*failure);
  // Set only on success, so after a failed start() there is nothing for stop() to end.
  tap_ = std::move(tap);
  return {};
}

std::expected<void, OsInteractionError> HotkeyBlocker::stop() {
  // Taking the tap out first makes a second stop() do nothing. The call does not wait for the
  // thread: the loop may still be ending when it returns.
  auto tap = std::exchange(tap_, nullptr);
  if (!tap) return {};
  std::lock_guard lock(tap->mutex);
  // Handed to the loop itself, so that a loop that has not started running still ends.
  if (tap->run_loop) tap->run_loop->perform([loop = tap->run_loop] { loop->stop(); });
  return {};
}

}  // namespace vk::lockdown_macos
