/*
 * Implements the application's own commands on top of the shell and the network manager. Commands
 * that talk to the backend first lock the manager and keep it locked across their call, so they
 * run one after another. Failures of the backend or the file system come back as text in
 * std::expected. The region switch is the exception: it runs detached, and its caller learns
 * nothing of the outcome.
 */
#include "command/app.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "context/configuration.h"
#include "grpc-client/network_manager.h"
#include "runtime/secret_file.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "state.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::app::command {
namespace {

constexpr std::string_view kTarget = "app_lib::command::app";

// One deprecation query, holding the manager's mutex for it and all its retries.
asio::awaitable<grpc_client::CallResult<grpc_client::CheckDeprecationResponse>> ask_deprecation(
    grpc_client::ManagerHandle shared, grpc_client::CheckDeprecationRequest request) {
  const auto check = [](grpc_client::AssignmentServiceClient& client, grpc_client::CheckDeprecationRequest copy) {
    return client.check_deprecation(copy, asio::use_awaitable);
  };
  auto manager = co_await shared->lock();
  co_return co_await manager->query_authenticated_client(std::move(request), check);
}

}  // namespace

void exit(shell::App& app) { app.exit(0); }

// The header declares this [[noreturn]], so App::restart() must not return either.
void restart(shell::App& app) { app.restart(); }

asio::awaitable<std::expected<bool, std::string>> set_access_token(std::string token) {
  // No AppState is passed in, so the manager comes from static_manager(). The lock is held until
  // the client is built, which keeps other holders from seeing a half-finished change.
  const auto shared = co_await grpc_client::static_manager();
  auto manager = co_await shared->lock();
  auto built = co_await manager->create_authenticated_client(std::move(token));
  if (!built) co_return std::unexpected(built.error().message());
  co_return true;
}

// The digest depends on this exact text, so changing the order or the dashes changes the hash sent
// to the backend.
std::string deprecation_salted_text(std::int64_t exam_id, std::string_view student_email) {
  return fmt::format("{}-{}-{}", context::build::deprecation_salt, exam_id, student_email);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits with a leading zero per byte, so 0x0a gives "0a" and the 32 bytes always give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

asio::awaitable<std::expected<bool, std::string>> check_version_deprecation(const AppState& state, std::int64_t exam_id,
                                                                            std::string student_email) {
  // Has to come before the e-mail is moved into the request below, which leaves the parameter
  // without a dependable value.
  const std::string salted = deprecation_salted_text(exam_id, student_email);
  // The salted text holds the salt and the student's e-mail, and the log is uploaded: its length only.
  VK_INFO(kTarget, "", tracing::debug_field("string_to_hash", tracing::redacted(salted)));
  grpc_client::CheckDeprecationRequest request;
  request.set_exam_id(exam_id);
  request.set_hash(sha256_hex(salted));
  request.set_student_email(std::move(student_email));
  auto outcome = co_await ask_deprecation(state.network_manager, std::move(request));
  if (!outcome) {
    // The log gets the detailed debug form of the status, the caller only its display text.
    VK_ERROR(kTarget, "check_deprecation", tracing::debug_field("error", grpc_client::status_debug(outcome.error())));
    co_return std::unexpected(grpc_client::status_text(outcome.error()));
  }
  const bool deprecated = outcome->message.is_deprecated();
  VK_INFO(kTarget, "check_deprecation", tracing::field("is_deprecated", deprecated));
  co_return deprecated;
}

void set_server_uri(shell::App& app, const AppState& state, grpc_client::Region region) {
  // The handle and region are passed as arguments and not captured: a coroutine copies its
  // parameters into its frame, while captures would vanish with the temporary lambda. As the
  // command returns before the switch, a request that takes the lock first still uses the old
  // region.
  app.spawn([](grpc_client::ManagerHandle shared, grpc_client::Region region) -> asio::awaitable<void> {
    auto manager = co_await shared->lock();
    co_await manager->re_init_with_region(region);
  }(state.network_manager, region));
}

asio::awaitable<void> set_clipboard_text(std::shared_ptr<shell::App>) { co_return; }

// Fails when the data folder cannot be determined or the secret cannot be loaded or created. Only
// the error detail is logged, never the secret.
std::expected<std::string, std::string> settings_secret(const shell::App& app) {
  const auto folder = shell::app_dir(app.info(), shell::AppDir::LocalData);
  if (!folder) return std::unexpected(folder.error().message());
  auto secret = runtime::load_or_create_secret(*folder, std::string(kSettingsSecretFile));
  if (!secret) {
    VK_ERROR(kTarget, "settings secret unavailable", tracing::field("err", secret.error().detail()));
    return std::unexpected(fmt::format("Settings secret unavailable: {}", secret.error().detail()));
  }
  return std::move(*secret);
}

// The co_return is what makes this empty body a coroutine, so callers can await it like the other
// commands.
asio::awaitable<void> rollback_from_recovery_log(std::shared_ptr<shell::App>) { co_return; }

}  // namespace vk::app::command
