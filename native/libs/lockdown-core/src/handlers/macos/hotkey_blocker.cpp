// Swallows the operation's key combinations system-wide while the operation is in force.
#include "lockdown-macos/hotkey_blocker.h"

#include "handlers/macos/macos_handlers.h"
#include "lockdown-core/param_extractor.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::hotkey_blocker";

class HotkeyBlocker final : public OperationHandler {
 public:
  explicit HotkeyBlocker(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    // Parameter 0 holds the key combinations. It is read before anything on the system is touched,
    // so a missing or mistyped parameter fails the run without side effects.
    auto hotkeys = get_string_array_param(operation, definition_, 0);
    if (!hotkeys) co_return std::unexpected(hotkeys.error());
    // The defaults are reset before blocking starts, and a failed reset ends the run with the
    // blocker never started.
    if (auto reset = co_await lockdown_macos::HotkeyBlocker::reset_core_graphics_defaults(); !reset) {
      co_return std::unexpected(CoreError::windows_error(reset.error()));
    }
    if (auto started = blocker_.start(*hotkeys); !started) {
      co_return std::unexpected(CoreError::windows_error(started.error()));
    }
    co_return co_await report_started(kTarget, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    // A failed stop returns here, so Stopped is not reported for it.
    if (auto stopped = blocker_.stop(); !stopped) co_return std::unexpected(CoreError::windows_error(stopped.error()));
    co_return co_await report_stopped(kTarget, operation.id());
  }

 private:
  OperationDefinition definition_;
  // Held by the handler rather than by run, because stop must act on the same blocker that run
  // started.
  lockdown_macos::HotkeyBlocker blocker_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_hotkey_blocker(const OperationDefinition& definition) {
  return std::make_unique<HotkeyBlocker>(definition);
}

}  // namespace vk::lockdown_core::macos
