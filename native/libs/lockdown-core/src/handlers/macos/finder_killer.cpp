// Closes every Finder window once when its operation runs.
#include "handlers/macos/macos_handlers.h"
#include "tool-runner/command_builder.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::finder_killer";

// Works once and keeps no state between run and stop: a Finder window opened after run has
// finished is left alone.
class FinderKiller final : public OperationHandler {
 public:
  explicit FinderKiller(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    // The raw string lets the script keep its inner quotes, and it goes to osascript as a single
    // argument after -e.
    auto command =
        tool_runner::CommandBuilder("osascript").args({"-e", R"(tell application "Finder" to close every window)"});
    // Executing moves from the builder, so command must not be used again. A failure returns
    // before the report, so Started is sent only after osascript has succeeded.
    const auto closed = co_await std::move(command).execute();
    if (!closed) co_return std::unexpected(CoreError::operation_failed(closed.error().message()));
    co_return co_await report_started(kTarget, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    co_return co_await report_stopped(kTarget, operation.id());
  }

 private:
  OperationDefinition definition_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_finder_killer(const OperationDefinition& definition) {
  return std::make_unique<FinderKiller>(definition);
}

}  // namespace vk::lockdown_core::macos
