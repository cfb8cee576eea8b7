// The power button's immediate lock and automatic text replacement: each writes its key on run
// and deletes it on stop.
#include "handlers/macos/macos_handlers.h"
#include "lockdown-macos/power_button_blocker.h"
#include "lockdown-macos/text_replacement_blocker.h"

namespace vk::lockdown_core::macos {
namespace {

using Command = asio::awaitable<lockdown_macos::CommandOutcome> (*)();

// One class serves both preferences, which differ only in the log target and the pair of commands
// given at construction.
class PreferenceBlocker final : public OperationHandler {
 public:
  // Both commands have the same type, so swapping them would still compile, and run would then
  // delete the key while stop wrote it.
  PreferenceBlocker(OperationDefinition definition, std::string_view target, Command write, Command remove)
      : definition_(std::move(definition)), target_(target), write_(write), remove_(remove) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    const auto written = co_await write_();
    // Returning here keeps Started from being reported for a key that was not written.
    if (!written) co_return std::unexpected(CoreError::operation_failed(written.error().message()));
    co_return co_await report_started(target_, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    // run saves no earlier value of the key, so stop has none to write back and can only delete
    // it.
    const auto removed = co_await remove_();
    if (!removed) co_return std::unexpected(CoreError::operation_failed(removed.error().message()));
    co_return co_await report_stopped(target_, operation.id());
  }

 private:
  OperationDefinition definition_;
  // A view, not a copy: the text must outlive the handler. Both factory functions pass string
  // literals, which last as long as the program.
  std::string_view target_;
  // Plain function pointers carry no state, and each call creates a new awaitable, so run and stop
  // can be repeated on one handler.
  Command write_;
  Command remove_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_power_button_blocker(const OperationDefinition& definition) {
  return std::make_unique<PreferenceBlocker>(definition, "lockdown_core::handlers::macos::power_button_blocker",
                                             lockdown_macos::power_button_blocker::write,
                                             lockdown_macos::power_button_blocker::remove);
}

std::unique_ptr<OperationHandler> make_text_replacement_blocker(const OperationDefinition& definition) {
  return std::make_unique<PreferenceBlocker>(definition, "lockdown_core::handlers::macos::text_replacement_blocker",
                                             lockdown_macos::text_replacement_blocker::write,
                                             lockdown_macos::text_replacement_blocker::remove);
}

}  // namespace vk::lockdown_core::macos
