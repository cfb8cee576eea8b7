/*
 * Sends one textual answer to the backend and decides whether a failure deserves a second try.
 * execute_save_attempt() turns the result of the call into one of four kinds, and
 * save_textual_answer_stream() acts on the kind: success and most failures end it at once, only a
 * connection error leads to another attempt. The request is kept unchanged so that each attempt
 * can send it again.
 */
#include "command/answer_save.h"

#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "grpc-client/network_manager.h"
#include "state.h"
#include "tracing/tracing.h"

namespace vk::app::command {
namespace {

constexpr std::string_view kTarget = "app_lib::command::exam";
// Has to be at least 1, because the code after the loop counts as unreachable.
constexpr std::uint8_t kMaxAttempts = 2;

using Kind = SaveAttemptOutcome::Kind;

}  // namespace

asio::awaitable<SaveAttemptOutcome> execute_save_attempt(const AppState& state,
                                                         const protocol::SaveTextualAnswerRequest& request) {
  // The lock is held until this attempt returns, the network call included. It is taken anew for
  // the next attempt, so other users of the manager can get in between.
  auto manager = co_await state.network_manager->lock();
  if (!manager->authenticated_client())
    co_return SaveAttemptOutcome{Kind::AuthenticationError, "Client not authenticated"};
  const auto save = [](grpc_client::AssignmentServiceClient& client, protocol::SaveTextualAnswerRequest copy) {
    return client.save_textual_answer(std::span(&copy, 1), asio::use_awaitable);
  };
  auto outcome = co_await manager->query_authenticated_client(request, save);
  if (outcome) {
    VK_DEBUG(kTarget, "Save request completed successfully");
    co_return SaveAttemptOutcome{Kind::Success, {}};
  }
  const std::string error = grpc_client::status_text(outcome.error());
  VK_WARN(kTarget, "Save request failed", tracing::field("error", error));
  // should_retry() alone decides what counts as a connection error, and with it whether the caller
  // tries again.
  co_return SaveAttemptOutcome{grpc_client::should_retry(outcome.error()) ? Kind::ConnectionError : Kind::OtherError,
                               error};
}

asio::awaitable<std::expected<bool, std::string>> save_textual_answer_stream(
    const AppState& state, protocol::SaveTextualAnswerRequest request) {
  VK_DEBUG(kTarget, "Attempting to save textual answer");
  for (std::uint8_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    VK_DEBUG(kTarget, "Save attempt", tracing::field("attempt", attempt));
    const SaveAttemptOutcome outcome = co_await execute_save_attempt(state, request);
    switch (outcome.kind) {
      case Kind::Success: VK_INFO(kTarget, "Textual answer saved successfully"); co_return true;
      case Kind::ConnectionError:
        VK_WARN(kTarget, "Connection error during save attempt", tracing::field("attempt", attempt),
                tracing::field("error", outcome.error));
        // Goes on with the for loop, not the switch: a connection error on attempt 1 starts
        // attempt 2, and one on attempt 2 falls through to the error return.
        if (attempt < kMaxAttempts) continue;
        VK_ERROR(kTarget, "Max retry attempts reached, giving up");
        co_return std::unexpected(
            fmt::format("Failed to save textual answer after {} attempts: {}", kMaxAttempts, outcome.error));
      case Kind::AuthenticationError:
        VK_ERROR(kTarget, "Authentication error", tracing::field("error", outcome.error));
        co_return std::unexpected(fmt::format("Authentication failed: {}", outcome.error));
      case Kind::OtherError:
        VK_ERROR(kTarget, "Non-recoverable error", tracing::field("error", outcome.error));
        co_return std::unexpected(fmt::format("Failed to save textual answer: {}", outcome.error));
    }
  }
  // Every kind returns on the last attempt. A new kind needs a case that does so too, as reaching
  // this point is undefined behaviour.
  std::unreachable();
}

}  // namespace vk::app::command
