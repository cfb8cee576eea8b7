// The hotkey tap's work per key event: matching one key-down against the seven default hotkeys,
// for a key that passes (the whole list is walked) and for one that is swallowed.

#include <benchmark/benchmark.h>

#include "lockdown-macos/hotkey_blocker.h"

namespace {

using vk::lockdown_macos::EventKey;
using vk::lockdown_macos::HotkeyBlocker;

std::vector<EventKey> default_hotkeys() {
  return HotkeyBlocker::convert_hotkeys_to_event_keys(
             {"cmd+w", "cmd+q", "cmd+opt+esc", "cmd+shift+q", "cmd+shift+opt+q", "cmd+ctrl+q", "cmd+tab"})
      .value();
}

void match(benchmark::State& state, std::int64_t keycode, std::uint64_t flags, bool expected) {
  const auto hotkeys = default_hotkeys();
  for (auto _ : state) {
    benchmark::DoNotOptimize(keycode);
    const bool matched = vk::lockdown_macos::matches_any(hotkeys, keycode, flags);
    if (matched != expected) state.SkipWithError("matched wrongly");
    benchmark::DoNotOptimize(matched);
  }
}

}  // namespace

BENCHMARK_CAPTURE(match, passing_key_c, 8, 0, false);
BENCHMARK_CAPTURE(match, swallowed_cmd_tab, 48, 0x100000, true);
BENCHMARK_MAIN();
