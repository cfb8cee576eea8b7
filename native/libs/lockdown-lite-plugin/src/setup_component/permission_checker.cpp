#include <chrono>

#include <asio/this_coro.hpp>

#include "runtime/select.h"
#include "setup_component/watchers.h"
#include "shell/app.h"

namespace vk::lockdown_lite_plugin::setup_component {
namespace {

constexpr std::chrono::seconds kPeriod{3};

asio::awaitable<void> check_periodically(std::weak_ptr<shell::App> app, std::string_view event, Probe probe,
                                         runtime::BroadcastReceiver<std::monostate> stop, runtime::Clock& clock,
                                         StartSignal start) {
  if (start) co_await start();
  runtime::PeriodicTimer timer(kPeriod, clock);
  const auto executor = co_await asio::this_coro::executor;
  runtime::Pending<std::expected<std::monostate, runtime::Error>> stopping(executor, stop.recv());
  for (;;) {
    runtime::Pending<runtime::Clock::time_point> ticking(executor, timer.tick());
    const auto first = co_await runtime::select(stopping, ticking);
    if (first.index() == 0) co_return;
    const bool answer = co_await probe();
    const auto owner = app.lock();
    if (!owner) co_return;
    // A failed emission is not retried: the next tick emits again.
    (void)owner->emit(event, answer);
  }
}

}  // namespace

PermissionChecker::PermissionChecker(shell::App& app, std::string_view event, Probe probe, runtime::Clock& clock,
                                     StartSignal start)
    : stop_(runtime::broadcast<std::monostate>(1)) {
  app.spawn(check_periodically(app.weak_from_this(), event, std::move(probe), stop_.subscribe(), clock,
                               std::move(start)));
}

std::expected<void, std::string> PermissionChecker::destroy(shell::App&) {
  if (!stop_.send(std::monostate{})) return std::unexpected(std::string(kStopFailed));
  return {};
}

}  // namespace vk::lockdown_lite_plugin::setup_component
