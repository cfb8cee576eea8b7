#pragma once
// Saving one textual answer to the backend: the one kind of answer the page saves through the
// native side (see native/README.md).

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol-client/messages.h"

namespace vk::app {
struct AppState;
}

namespace vk::app::command {

// The outcome of one save attempt.
struct SaveAttemptOutcome {
  enum class Kind { ConnectionError, AuthenticationError, OtherError, Success };
  Kind kind;
  std::string error;  // the status's display text, or "Client not authenticated"
};

// One attempt: without an authenticated client it fails at once; otherwise the answer goes as the
// only message of a SaveTextualAnswer stream through the manager's authenticated query.
asio::awaitable<SaveAttemptOutcome> execute_save_attempt(const AppState& state,
                                                         const protocol::SaveTextualAnswerRequest& request);

// At most two attempts (the second only after a connection error); true once the answer is saved.
asio::awaitable<std::expected<bool, std::string>> save_textual_answer_stream(
    const AppState& state, protocol::SaveTextualAnswerRequest request);

}  // namespace vk::app::command
