#pragma once
// Readers of the command arguments that are records or enums of other parts of the program. A
// value the shell has already parsed is read through its compact text by the record's own strict
// reader, so that one reader holds every rule; the position, meaningless for an argument, is
// dropped from the error.

#include <expected>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "lockdown-ipc/records.h"
#include "protocol-client/json_codec.h"
#include "protocol-client/messages.h"
#include "service/webview/webview_models.h"
#include "shell/invoke.h"

namespace vk::app::command {

template <typename T, typename Read>
std::expected<T, std::string> read_through_text(const shell::Json& value, Read read) {
  const std::string text = value.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  auto result = read(std::string_view(text));
  if (!result) return std::unexpected(std::move(result.error().message));
  return T(std::move(*result));
}

}  // namespace vk::app::command

namespace vk::shell {

// A client event by its name ("CLIENT_EVENT_CLIENT_INFO") or its code.
template <>
struct ArgReader<protocol::ClientEvent> {
  static std::expected<protocol::ClientEvent, std::string> read(const Json& value, const Invocation&) {
    return app::command::read_through_text<protocol::ClientEvent>(value, [](std::string_view text) {
      return json::read_document(text, [](json::Reader& reader) {
        return protocol::read_enum_json(reader, *::event::log::v1::ClientEvent_descriptor());
      });
    });
  }
};

template <>
struct ArgReader<protocol::SaveTextualAnswerRequest> {
  static std::expected<protocol::SaveTextualAnswerRequest, std::string> read(const Json& value, const Invocation&) {
    return app::command::read_through_text<protocol::SaveTextualAnswerRequest>(
        value, protocol::parse_json<protocol::SaveTextualAnswerRequest>);
  }
};

template <>
struct ArgReader<lockdown_ipc::AuthenticatedUpdateMeta> {
  static std::expected<lockdown_ipc::AuthenticatedUpdateMeta, std::string> read(const Json& value, const Invocation&) {
    return app::command::read_through_text<lockdown_ipc::AuthenticatedUpdateMeta>(
        value, lockdown_ipc::AuthenticatedUpdateMeta::from_json);
  }
};

template <>
struct ArgReader<app::service::DisplayMode> {
  static std::expected<app::service::DisplayMode, std::string> read(const Json& value, const Invocation&) {
    return app::command::read_through_text<app::service::DisplayMode>(
        value, [](std::string_view text) { return json::read_document(text, app::service::read_display_mode); });
  }
};

template <>
struct ArgReader<app::service::OpenWebviewRequest> {
  static std::expected<app::service::OpenWebviewRequest, std::string> read(const Json& value, const Invocation&) {
    return app::command::read_through_text<app::service::OpenWebviewRequest>(
        value, app::service::OpenWebviewRequest::from_json);
  }
};

}  // namespace vk::shell
