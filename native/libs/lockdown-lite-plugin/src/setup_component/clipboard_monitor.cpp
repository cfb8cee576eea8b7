// Makes the clipboard restriction act on every copy: reads the clipboard's text every 500 ms and
// runs the registered clipboard callbacks when it changed.
#include <chrono>
#include <optional>

#include "lockdown-shared/clipboard.h"
#include "runtime/panic.h"
#include "runtime/every.h"
#include "runtime/sync.h"
#include "setup_component/watchers.h"
#include "shell/app.h"

namespace vk::lockdown_lite_plugin::setup_component {
namespace {

constexpr std::chrono::milliseconds kPeriod{500};

struct StopSender {
  runtime::AsyncRwLock lock;
  runtime::BroadcastSender<std::monostate> sender = runtime::broadcast<std::monostate>(1);
};

// A read that fails (no text on the clipboard) leaves the remembered text as it was; before the
// first successful read nothing is remembered, and the first text seen counts as a change.
asio::awaitable<void> watch_clipboard(runtime::BroadcastReceiver<std::monostate> stop, runtime::Clock& clock) {
  auto clipboard = lockdown_shared::Clipboard::open();
  if (!clipboard) runtime::panic("new Clipboard instance: " + clipboard.error());
  std::optional<std::string> remembered;
  if (auto text = clipboard->get_text()) remembered = std::move(*text);
  auto tick = [&]() -> asio::awaitable<bool> {
    auto text = clipboard->get_text();
    if (!text || *text == remembered) co_return true;
    remembered = std::move(*text);
    lockdown_shared::clipboard_callbacks::execute_callbacks();
    co_return true;
  };
  co_await runtime::every(kPeriod, clock, std::move(stop), tick);
}

class ClipboardMonitor final : public SetupComponent {
 public:
  ClipboardMonitor(shell::App& app, runtime::Clock& clock) {
    app.spawn(watch_clipboard(stop_->sender.subscribe(), clock));
  }

  std::expected<void, std::string> destroy(shell::App&) override {
    auto reading = stop_->lock.try_read();
    if (!reading) return std::unexpected(std::string("Failed to read from stop sender"));
    if (!stop_->sender.send(std::monostate{})) return std::unexpected(std::string(kStopFailed));
    return {};
  }

 private:
  std::shared_ptr<StopSender> stop_ = std::make_shared<StopSender>();
};

}  // namespace

std::unique_ptr<SetupComponent> create_clipboard_monitor(shell::App& app, runtime::Clock& clock) {
  return std::make_unique<ClipboardMonitor>(app, clock);
}

}  // namespace vk::lockdown_lite_plugin::setup_component
