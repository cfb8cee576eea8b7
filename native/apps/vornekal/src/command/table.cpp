/*
 * Builds the table that maps each frontend command name to its handler and to the keys its
 * arguments are read from. Arguments reach the handlers already converted by ArgReader
 * specialisations, some of them in command/args.h and one here, so most handlers only pass them on
 * to functions of this namespace. Handlers take the application and its AppState from the
 * Invocation. The levelled log senders also look at which page is calling, and share one rate
 * limit for pages other than the application's own.
 */
#include "command/table.h"

#include <fmt/format.h>

#include "command/app.h"
#include "command/args.h"
#include "command/answer_save.h"
#include "command/logger.h"
#include "command/updater.h"
#include "command/webview.h"
#include "app_constants.h"
#include "protocol-client/messages.h"
#include "service/logger/metadata.h"
#include "service/webview/webview_helpers.h"
#include "state.h"

namespace vk::shell {

// A region from the frontend: exactly "EU", "US", "Staging" or "Dev".
template <>
struct ArgReader<grpc_client::Region> {
  // Used by both errors below, so that a value of the wrong type and an unknown name list the same
  // choices.
  static constexpr std::string_view expected = "one of `EU`, `US`, `Staging`, `Dev`";
  static std::expected<grpc_client::Region, std::string> read(const Json& value, const Invocation&) {
    if (!value.is_string()) return std::unexpected(type_mismatch(value, expected));
    const auto name = value.get<std::string>();
    // Any string that region_from_name does not know is an error that repeats it: "Mars" is
    // answered as an unknown variant, followed by the accepted names.
    if (auto region = grpc_client::region_from_name(name)) return *region;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected));
  }
};

}  // namespace vk::shell

namespace vk::app::command {
namespace {

using shell::Channel;
using shell::Invocation;
using shell::Json;
using Result = std::expected<Json, std::string>;

// Copy attempts of outside pages logged in full in a minute; the rest are counted.
constexpr std::uint64_t kCopyAttemptsInFull = 10;

// The application must hold an AppState before any command that uses this runs, because the
// pointer is dereferenced without a test.
AppState& state_of(const Invocation& inv) { return *inv.app().state<AppState>(); }

// The application's own page: served on its asset scheme in the main window. Other pages (outside
// pages in child web views) reach only the commands their page scripts need.
bool from_own_page(const Invocation& inv) {
  // Both tests are needed: a local page in a child window fails on the label, and an outside page
  // loaded in the main window fails on the origin.
  return inv.site().origin.is_local() && inv.site().window_label == constants::MAIN_LABEL;
}

}  // namespace

shell::CommandTable command_table() {
  shell::CommandTable table;

  // The application's own commands.
  table.sync("exit", [](Invocation& inv) { exit(inv.app()); });
  table.sync("restart", [](Invocation& inv) { restart(inv.app()); });
  table.async("set_access_token", {"token"},
              [](Invocation&, std::string token) { return set_access_token(std::move(token)); });
  // set_server_uri is an ordinary call; the coroutine around it only fits it to the async mode.
  // Like the other coroutines here it holds inv by reference, so the Invocation has to live until
  // the task ends.
  table.async("set_server_uri", {"region"}, [](Invocation& inv, grpc_client::Region region) -> asio::awaitable<void> {
    set_server_uri(inv.app(), state_of(inv), region);
    co_return;
  });
  table.async("check_version_deprecation", {"examId", "studentEmail"},
              [](Invocation& inv, std::int64_t exam_id, std::string student_email) {
                return check_version_deprecation(state_of(inv), exam_id, std::move(student_email));
              });
  table.async("set_clipboard_text", [](Invocation& inv) { return set_clipboard_text(inv.app_handle()); });
  table.async("get_settings_secret", [](Invocation& inv) -> asio::awaitable<Result> {
    auto secret = settings_secret(inv.app());
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    co_return Json(std::move(*secret));
  });
  table.async("rollback_from_recovery_log",
              [](Invocation& inv) { return rollback_from_recovery_log(inv.app_handle()); });

  // Web views.
  table.async(
      "open_webview", {"onEvent", "payload"},
      [](Invocation& inv, Channel on_event, service::OpenWebviewRequest payload) -> asio::awaitable<WebviewResult> {
        // The channel is moved because open_webview takes it by value. The payload is lent by
        // reference, which holds because the coroutine's frame keeps it until the call returns.
        co_return open_webview(inv, std::move(on_event), payload);
      });
  table.async("close_webview", {"label"}, [](Invocation& inv, std::string label) -> asio::awaitable<WebviewResult> {
    co_return close_webview(inv, label);
  });
  table.async("close_all_webviews",
              [](Invocation& inv) -> asio::awaitable<WebviewResult> { co_return close_all_webviews(inv); });
  table.async("update_display_mode", {"label", "displayMode"},
              [](Invocation& inv, std::string label, service::DisplayMode mode) -> asio::awaitable<WebviewResult> {
                co_return update_display_mode(inv, label, mode);
              });
  table.async("navigate_back", {"label"}, [](Invocation& inv, std::string label) -> asio::awaitable<WebviewResult> {
    co_return navigate_back(inv, label);
  });
  table.async("navigate_forward", {"label"}, [](Invocation& inv, std::string label) -> asio::awaitable<WebviewResult> {
    co_return navigate_forward(inv, label);
  });
  // This command and the three after it call functions that do not go through with_service, so the
  // dispatch on the main thread never waits here for the web-view slot's mutex.
  table.sync("hide_webview", {"label"}, [](Invocation& inv, std::string label) { return hide_webview(inv, label); });
  table.sync("hide_all_webviews", [](Invocation& inv) { return hide_all_webviews(inv); });
  table.sync("navigate_home", {"label", "url"},
             [](Invocation& inv, std::string label, std::string url) { return navigate_home(inv, label, url); });
  table.sync("refresh", {"label"}, [](Invocation& inv, std::string label) { return refresh(inv, label); });

  // Answer saving.
  table.async("save_textual_answer_stream", {"textualAnswer"},
              [](Invocation& inv, protocol::SaveTextualAnswerRequest request) {
                return save_textual_answer_stream(state_of(inv), std::move(request));
              });

  // Logging.
  table.sync("send_trace", {"msg", "clientEvent"}, [](Invocation&, std::string msg, protocol::ClientEvent event) {
    // The event is a plain value here, whereas the four levelled commands below take an optional
    // one and fill in a missing event themselves.
    send_log(tracing::Level::trace, msg, event);
  });
  // Pairs each command name with the level it logs at, so that one handler body serves all four.
  constexpr std::pair<const char*, tracing::Level> kLevelled[] = {{"send_debug", tracing::Level::debug},
                                                                  {"send_info", tracing::Level::info},
                                                                  {"send_warn", tracing::Level::warn},
                                                                  {"send_error", tracing::Level::error}};
  // The own page's messages are its log, each one written. An outside page sends only the copy
  // attempts its page script reports, which it can repeat at will: those are logged at a bounded
  // rate (a few in full, then a count a minute).
  const auto copy_attempts = std::make_shared<tracing::RateLimit>(std::chrono::minutes(1), kCopyAttemptsInFull);
  // The four handlers hold the same RateLimit through copies of the shared pointer, which also
  // keep it alive after this function returns. Their allowance is therefore common: six copy
  // attempts through send_info and four through send_warn within a minute use up the ten written
  // in full, and an eleventh through send_error is held back.
  for (const auto& [name, level] : kLevelled)
    table.sync(
        name, {"msg", "clientEvent"},
        [level, copy_attempts](Invocation& inv, std::string msg, std::optional<protocol::ClientEvent> event) -> Result {
          // The default goes into a separate value, because the test for outside pages below still
          // has to know whether the caller gave an event at all.
          const auto client_event = event.value_or(::event::log::v1::CLIENT_EVENT_UNSPECIFIED);
          if (from_own_page(inv)) {
            send_log(level, msg, client_event);
          } else if (msg == service::kCopyAttemptMessage && !event) {
            // Reached only by the exact copy-attempt text sent without an event. The same text
            // with a clientEvent, or any other message from an outside page, is refused below and
            // is not logged.
            send_log_limited(*copy_attempts, level, msg, client_event);
          } else {
            // The name comes from the invocation, so the error shows which of the four commands
            // was called.
            return std::unexpected(fmt::format("Command {} not allowed from this page", inv.site().command));
          }
          // The handler returns Result because it can refuse, so success is an explicit JSON null.
          // A message held back by the limit is answered the same way as one written at once.
          return Json(nullptr);
        });
  table.sync("insert_metadata", {"key", "value"}, [](Invocation&, std::string key, std::string value) {
    return service::logger::insert_metadata(key, std::move(value));
  });
  table.sync("clear_metadata", [](Invocation&) { service::logger::clear_metadata(); });
  // No clock is passed, so the wait for the upload runs on runtime::default_clock().
  table.async("stream_logs", [](Invocation&) { return stream_logs(); });
  table.async("drop_guards", [](Invocation& inv) { return drop_guards(state_of(inv)); });

  // Updates.
  table.async(
      "check_update", {"channel", "target", "currentVersion"},
      [](Invocation& inv, std::string, std::string, std::string) { return check_update(inv.app(), state_of(inv)); });
  table.async("download_update", {"update", "onEvent"},
              [](Invocation&, lockdown_ipc::AuthenticatedUpdateMeta, Channel) -> asio::awaitable<std::string> {
                co_return std::string();
              });
  table.async("install_update", {"onEvent", "installerPath", "update"},
              [](Invocation& inv, Channel on_event, std::string, lockdown_ipc::AuthenticatedUpdateMeta) {
                // Only the channel is passed on. The path and the update description are read as
                // arguments but do not choose what is installed; that is left to the updater
                // service in AppState.
                return install_update(state_of(inv), std::move(on_event));
              });
  table.async("autoupdate", [](Invocation&) -> asio::awaitable<Result> {
    co_return std::unexpected(std::string("Autoupdate is used on Windows only"));
  });

  return table;
}

}  // namespace vk::app::command
