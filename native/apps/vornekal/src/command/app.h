#pragma once
// The application's own commands: ending and restarting the process, the access token, the
// backend region, and two commands that accept their call and do nothing on this platform.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "grpc-client/network_manager.h"

namespace vk::shell {
class App;
}

namespace vk::app {
struct AppState;
}

namespace vk::app::command {

// Asks the shell to end the event loop with status 0; the call is answered null before that.
void exit(shell::App& app);
// Replaces the process with a new run of the same program; does not return.
[[noreturn]] void restart(shell::App& app);
// Builds the authenticated backend client for `token`: true, or the manager's error text.
asio::awaitable<std::expected<bool, std::string>> set_access_token(std::string token);
// Whether this client version is deprecated for the exam: asks the backend with the exam, the
// e-mail and a salted SHA-256 digest of both; a failure answers the status's display text.
asio::awaitable<std::expected<bool, std::string>> check_version_deprecation(const AppState& state, std::int64_t exam_id,
                                                                            std::string student_email);
// The salted text of the version check: salt + "-" + exam id + "-" + e-mail.
std::string deprecation_salted_text(std::int64_t exam_id, std::string_view student_email);
// Lower-case hexadecimal SHA-256 of the text.
std::string sha256_hex(std::string_view text);
// Switches the backend region in a detached task and answers at once.
void set_server_uri(shell::App& app, const AppState& state, grpc_client::Region region);
// Nothing to do on this platform.
asio::awaitable<void> set_clipboard_text(std::shared_ptr<shell::App> app);
// The secret that the frontend's settings store seals its values with: 64 random printable
// characters, created on first use in a 0600 file of the application's private data folder.
std::expected<std::string, std::string> settings_secret(const shell::App& app);
// Its file's name in that folder.
inline constexpr std::string_view kSettingsSecretFile = "settings.secret";
// Nothing to do on this platform: the recovery log is left as it is.
asio::awaitable<void> rollback_from_recovery_log(std::shared_ptr<shell::App> app);

}  // namespace vk::app::command
