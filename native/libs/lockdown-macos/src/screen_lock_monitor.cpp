#include "lockdown-macos/screen_lock_monitor.h"

#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "macos-standin/notifications.h"
#include "macos-standin/run_loop.h"
#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace vk::lockdown_macos {
namespace {

constexpr std::string_view kTarget = "lockdown_macos::screen_lock_monitor";

}  // namespace

// What the monitor thread and stop() share: the thread fills in the observer and its run loop
// before start() returns.
struct ScreenLockMonitor::Watch {
  std::mutex mutex;
  std::optional<macos_standin::ObserverId> observer;
  std::shared_ptr<macos_standin::RunLoop> run_loop;
};

namespace {

void send_lock(runtime::Runtime& runtime, ScreenLockSender sender) {
  runtime.spawn_detached([](ScreenLockSender sender) -> asio::awaitable<void> {
    if (const auto sent = co_await sender.send(ScreenLocked{}); !sent) {
      VK_ERROR(kTarget, "notifier failed", tracing::debug_field("err", sent.error().to_string()));
    }
  }(std::move(sender)));
}

void watch(const std::shared_ptr<ScreenLockMonitor::Watch>& watch, runtime::Runtime& runtime,
           ScreenLockSender lock_sender, std::promise<void> registered) {
  auto& centre = macos_standin::distributed_notification_center();
  {
    std::lock_guard lock(watch->mutex);
    // The block runs on the posting thread and only hands the event to the runtime.
    watch->observer = centre.add_observer(macos_standin::kScreenIsLocked,
                                          [&runtime, lock_sender] { send_lock(runtime, lock_sender); });
    watch->run_loop = macos_standin::RunLoop::current();
  }
  registered.set_value();
  VK_TRACE(kTarget, "screen lock monitor started");
  watch->run_loop->run();
  std::lock_guard lock(watch->mutex);
  watch->run_loop.reset();
}

}  // namespace

std::expected<void, std::string> ScreenLockMonitor::start(ScreenLockSender lock_sender) {
  stop();
  auto watch = std::make_shared<Watch>();
  auto& runtime = runtime::Runtime::current();
  std::promise<void> registered;
  auto observing = registered.get_future();
  try {
    std::thread([watch, &runtime, lock_sender = std::move(lock_sender), registered = std::move(registered)]() mutable {
      lockdown_macos::watch(watch, runtime, std::move(lock_sender), std::move(registered));
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to spawn thread: ") + error.what());
  }
  // A lock right after the start is seen: the observer is in place before start returns.
  runtime::block_in_place([&] { observing.wait(); });
  watch_ = std::move(watch);
  return {};
}

void ScreenLockMonitor::stop() {
  auto watch = std::exchange(watch_, nullptr);
  if (!watch) return;
  std::lock_guard lock(watch->mutex);
  if (watch->observer) macos_standin::distributed_notification_center().remove_observer(*watch->observer);
  if (watch->run_loop) {
    // Handed to the loop itself, so that a loop that is about to run still ends.
    watch->run_loop->perform([loop = watch->run_loop] { loop->stop(); });
    VK_TRACE(kTarget, "screen lock monitor stopped");
  }
}

}  // namespace vk::lockdown_macos
