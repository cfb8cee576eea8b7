// Switches the assistant off (or on) as the operation's "block" says, and builds the roll-back
// operation that writes back the state found before the lockdown.
#include "lockdown-macos/assistant_blocker.h"

#include "handlers/macos/macos_handlers.h"
#include "lockdown-core/operation_builder.h"
#include "lockdown-core/param_extractor.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::assistant_blocker";

class AssistantBlocker final : public OperationHandler {
 public:
  explicit AssistantBlocker(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    const auto block = get_boolean_param(operation, definition_, 0);
    if (!block) co_return std::unexpected(block.error());
    const auto written = co_await lockdown_macos::assistant_blocker::set_enabled(!*block);
    if (!written) co_return std::unexpected(CoreError::operation_failed(written.error().message()));
    co_return co_await report_started(kTarget, operation.id());
  }

  // Any failure to read counts as "not enabled", so the roll-back then blocks the assistant.
  asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName&) override {
    const auto enabled = co_await lockdown_macos::assistant_blocker::is_enabled();
    const bool block = !(enabled && *enabled);
    // Two's-complement negation, defined for every identifier.
    const auto id = static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(operation.id()));
    auto builder = OperationBuilder(definition_).id(id).with_boolean_param(0, block);
    if (!builder) co_return std::unexpected(builder.error());
    auto rollback = std::move(*builder).build();
    if (!rollback) co_return std::unexpected(rollback.error());
    co_return std::move(*rollback);
  }

 private:
  OperationDefinition definition_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_assistant_blocker(const OperationDefinition& definition) {
  return std::make_unique<AssistantBlocker>(definition);
}

}  // namespace vk::lockdown_core::macos
