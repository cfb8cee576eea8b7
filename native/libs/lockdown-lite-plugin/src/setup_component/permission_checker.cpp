#include <chrono>

#include "runtime/every.h"
#include "setup_component/watchers.h"
#include "shell/app.h"

namespace vk::lockdown_lite_plugin::setup_component {
namespace {

constexpr std::chrono::seconds kPeriod{3};

// Emits the probe's answer as `event` every period until stopped, once `start` (when given) has
// fired; the detached task keeps its own copy of the name, as it outlives the caller's view.
asio::awaitable<void> check_periodically(std::weak_ptr<shell::App> app, std::string event, Probe probe,
                                         runtime::BroadcastReceiver<std::monostate> stop, runtime::Clock& clock,
                                         StartSignal start) {
  if (start) co_await start();
  auto tick = [&]() -> asio::awaitable<bool> {
    const bool answer = co_await probe();
    const auto owner = app.lock();
    if (!owner) co_return false;
    // A failed emission is not retried: the next tick emits again.
    (void)owner->emit(event, answer);
    co_return true;
  };
  co_await runtime::every(kPeriod, clock, std::move(stop), tick);
}

}  // namespace

PermissionChecker::PermissionChecker(shell::App& app, std::string_view event, Probe probe, runtime::Clock& clock,
                                     StartSignal start)
    : stop_(runtime::broadcast<std::monostate>(1)) {
  app.spawn(check_periodically(app.weak_from_this(), std::string(event), std::move(probe), stop_.subscribe(), clock,
                               std::move(start)));
}

std::expected<void, std::string> PermissionChecker::destroy(shell::App&) {
  if (!stop_.send(std::monostate{})) return std::unexpected(std::string(kStopFailed));
  return {};
}

}  // namespace vk::lockdown_lite_plugin::setup_component
