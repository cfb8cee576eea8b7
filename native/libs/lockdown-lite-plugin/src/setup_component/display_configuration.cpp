// The display watcher: carries out the display measure's capture and release on the main thread
// and reports every display abort as a failure of the display operation.
#include "lockdown-ipc/client_manager.h"
#include "lockdown-lite-plugin/error.h"
#include "lockdown-macos/display_configuration.h"
#include "lockdown-shared/display_configuration_channel.h"
#include "setup_component/watchers.h"
#include "shell/app.h"
#include "tracing/tracing.h"

namespace vk::lockdown_lite_plugin::setup_component {
namespace {

namespace channel = lockdown_shared::display_configuration_channel;
using lockdown_macos::Display;

constexpr std::string_view kTarget = "lockdown_lite_plugin::setup_component::macos::display_configuration";

// Posts a capture to the main thread; the measure waits for its answer, which says whether the
// displays were captured. A capture that cannot be posted is answered with the reason.
void capture(shell::App& app, std::shared_ptr<channel::CaptureReply> reply) {
  auto posted = app.run_on_main_thread([reply] {
    auto outcome = Display::capture();
    if (reply) reply->answer(std::move(outcome));
  });
  if (posted) return;
  VK_ERROR(kTarget, "run on main thread failed", tracing::field("err", posted.error().message()));
  if (reply) reply->answer(std::unexpected("run on main thread failed: " + posted.error().message()));
}

void release(shell::App& app) {
  if (auto posted = app.run_on_main_thread([] { Display::release(); }); !posted) {
    VK_ERROR(kTarget, "run on main thread failed", tracing::field("err", posted.error().message()));
  }
}

// Runs until the channel closes or the application is gone. A watcher that fell behind skips
// what it missed and goes on, so that display aborts stay enforced.
asio::awaitable<void> watch_displays(std::weak_ptr<shell::App> app,
                                     runtime::BroadcastReceiver<channel::Message> messages) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) {
      if (message.error().kind() != runtime::Error::Kind::Lagged) co_return;
      VK_WARN(kTarget, "display watcher fell behind and skipped messages",
              tracing::field("skipped", message.error().skipped()));
      continue;
    }
    if (message->kind == channel::Message::Kind::Abort) {
      auto reported = co_await lockdown_ipc::AsyncClientManager::notify_operation_failed(channel::operation_id(),
                                                                                         message->reason);
      if (!reported) VK_ERROR(kTarget, "notifier failed", tracing::debug_field("err", reported.error()));
      continue;
    }
    const auto owner = app.lock();
    if (!owner) co_return;
    if (message->kind == channel::Message::Kind::Capture) {
      capture(*owner, message->reply);
    } else {
      release(*owner);
    }
  }
}

class DisplayConfiguration final : public SetupComponent {
 public:
  std::expected<void, std::string> destroy(shell::App& app) override {
    if (auto posted = app.run_on_main_thread([] { Display::release(); }); !posted) {
      return std::unexpected(Error::run_on_main_thread_failed(posted.error().message()).message());
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SetupComponent> create_display_configuration(shell::App& app) {
  app.spawn(watch_displays(app.weak_from_this(), channel::get_receiver()));
  return std::make_unique<DisplayConfiguration>();
}

}  // namespace vk::lockdown_lite_plugin::setup_component
