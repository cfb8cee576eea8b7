#include "lockdown-ipc/records.h"

#include <array>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/utf8.h"
#include "lockdown-shared/errors.h"
#include "lockdown-shared/json_records.h"
#include "runtime/overloaded.h"

namespace vk::lockdown_ipc {
namespace {

namespace jr = lockdown_shared::json_records;
using jr::Field;
using Missing = jr::Field::Missing;
using Shape = jr::Variant::Shape;

// Stores what `read` yields into `target`: the building block of every field reader.
template <typename T, typename Read>
std::function<jr::Result(json::Reader&)> into(T& target, Read read) {
  return [&target, read](json::Reader& reader) -> jr::Result {
    auto value = read(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

std::expected<std::filesystem::path, json::Error> read_path(json::Reader& reader) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("path string"));
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  return std::filesystem::path(std::string(*text));
}

// ---- AppInfo, UpdateMeta, AuthenticatedUpdateMeta

jr::Result read_app_info(json::Reader& reader, AppInfo& app) {
  const std::array fields{
      Field{"name", into(app.name, jr::read_string)},
      Field{"version", into(app.version, jr::read_string)},
      Field{"guid", into(app.guid, jr::read_string)},
      Field{"installLocation", into(app.install_location, jr::read_string)},
  };
  return jr::read_struct(reader, "struct AppInfo", "struct AppInfo with 4 elements", fields);
}

jr::Result read_update_meta(json::Reader& reader, UpdateMeta& update) {
  const std::array fields{
      Field{"version", into(update.version, jr::read_string)},
      Field{"url", into(update.url, jr::read_string)},
      Field{"signature", into(update.signature, jr::read_string)},
      Field{"notes", into(update.notes, jr::read_string), Missing::Defaulted},
      Field{"pubDate", into(update.pub_date, jr::read_string), Missing::Required, "pub_date"},
      Field{"format", into(update.format, jr::read_string), Missing::Defaulted},
  };
  return jr::read_struct(reader, "struct UpdateMeta", "struct UpdateMeta with 6 elements", fields);
}

jr::Result read_authenticated_update_meta(json::Reader& reader, AuthenticatedUpdateMeta& update) {
  const std::array fields{
      Field{"updateMeta", [&](json::Reader& r) { return read_update_meta(r, update.update_meta); }},
      Field{"token", into(update.token, jr::read_string)},
  };
  return jr::read_struct(reader, "struct AuthenticatedUpdateMeta", "struct AuthenticatedUpdateMeta with 2 elements",
                         fields);
}

void write_app_info(json::Writer& w, const AppInfo& app) {
  w.begin_object();
  w.key("name");
  w.string(app.name);
  w.key("version");
  w.string(app.version);
  w.key("guid");
  w.string(app.guid);
  w.key("installLocation");
  w.string(app.install_location);
  w.end_object();
}

void write_update_meta(json::Writer& w, const UpdateMeta& update) {
  w.begin_object();
  w.key("version");
  w.string(update.version);
  w.key("url");
  w.string(update.url);
  w.key("signature");
  w.string(update.signature);
  w.key("notes");
  w.string(update.notes);
  w.key("pubDate");
  w.string(update.pub_date);
  w.key("format");
  w.string(update.format);
  w.end_object();
}

void write_authenticated_update_meta(json::Writer& w, const AuthenticatedUpdateMeta& update) {
  w.begin_object();
  w.key("updateMeta");
  write_update_meta(w, update.update_meta);
  w.key("token");
  w.string(update.token);
  w.end_object();
}

template <typename T, typename Write>
std::string to_text(const T& value, Write write) {
  std::string out;
  json::Writer writer(out);
  write(writer, value);
  return out;
}

template <typename T, typename Read>
std::expected<T, json::Error> from_text(std::string_view text, Read read) {
  return jr::read_text<T>(text, read);
}

// A value parsed by the command layer is read through its compact text, so that one reader holds
// every rule; the position, meaningless for a value, is dropped from the error.
template <typename T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
  auto read = T::from_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!read) return std::unexpected(std::move(read.error().message));
  return *read;
}

// A token shown only by its length.
struct Redacted {
  std::size_t length;
};

void write_debug(tracing::DebugWriter& w, const Redacted& redacted) {
  w.raw(fmt::format("<redacted, {} bytes>", redacted.length));
}

// ---- ExecutionStatus

constexpr std::array<jr::Variant, 4> kStatusVariants{{
    {"Started", Shape::Unit},
    {"Stopped", Shape::Unit},
    {"Error", Shape::Newtype},
    {"ActionRequired", Shape::Newtype},
}};

jr::Result read_status(json::Reader& reader, ExecutionStatus& status) {
  return jr::read_variant(reader, kStatusVariants, [&](std::size_t index, json::Reader& r) -> jr::Result {
    switch (index) {
      case 0: status = ExecutionStatus::Started{}; return {};
      case 1: status = ExecutionStatus::Stopped{}; return {};
      case 2: {
        auto message = jr::read_string(r);
        if (!message) return std::unexpected(message.error());
        status = ExecutionStatus::Error{std::move(*message)};
        return {};
      }
      default: {
        auto error = ActionRequiredError::read_json(r);
        if (!error) return std::unexpected(error.error());
        status = ExecutionStatus::ActionRequired{std::move(*error)};
        return {};
      }
    }
  });
}

void write_status(json::Writer& w, const ExecutionStatus& status) {
  const std::string_view name = kStatusVariants[status.value().index()].name;
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&status.value())) {
    w.begin_object();
    w.key(name);
    w.string(error->message);
    w.end_object();
  } else if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&status.value())) {
    w.begin_object();
    w.key(name);
    action->error.write_json(w);
    w.end_object();
  } else {
    w.string(name);
  }
}

// ---- InstallerRequest

constexpr std::array<jr::Variant, 7> kInstallerVariants{{
    {"RunVornekal", Shape::Unit},
    {"GetAppInfo", Shape::Unit},
    {"CheckVersion", Shape::Struct},
    {"Download", Shape::Newtype},
    {"Update", Shape::Struct},
    {"AutoUpdate", Shape::Unit},
    {"Uninstall", Shape::Struct},
}};

jr::Result read_installer_payload(std::size_t index, json::Reader& reader, InstallerRequest& request) {
  switch (index) {
    case 0: request = InstallerRequest::RunVornekal{}; return {};
    case 1: request = InstallerRequest::GetAppInfo{}; return {};
    case 2: {
      InstallerRequest::CheckVersion check;
      const std::array fields{
          Field{"channel", into(check.channel, jr::read_string)},
          Field{"target", into(check.target, jr::read_string)},
          Field{"current_version", into(check.current_version, jr::read_optional_string), Missing::Optional},
      };
      auto read = jr::read_struct(reader, "struct variant InstallerRequest::CheckVersion",
                                  "struct variant InstallerRequest::CheckVersion with 3 elements", fields);
      if (read) request = std::move(check);
      return read;
    }
    case 3: {
      InstallerRequest::Download download;
      auto read = read_authenticated_update_meta(reader, download.update);
      if (read) request = std::move(download);
      return read;
    }
    case 4: {
      InstallerRequest::Update update;
      const std::array fields{
          Field{"installer_path", into(update.installer_path, read_path)},
          Field{"update", [&](json::Reader& r) { return read_authenticated_update_meta(r, update.update); }},
      };
      auto read = jr::read_struct(reader, "struct variant InstallerRequest::Update",
                                  "struct variant InstallerRequest::Update with 2 elements", fields);
      if (read) request = std::move(update);
      return read;
    }
    case 5: request = InstallerRequest::AutoUpdate{}; return {};
    default: {
      InstallerRequest::Uninstall uninstall;
      const std::array fields{Field{"app", [&](json::Reader& r) { return read_app_info(r, uninstall.app); }}};
      auto read = jr::read_struct(reader, "struct variant InstallerRequest::Uninstall",
                                  "struct variant InstallerRequest::Uninstall with 1 element", fields);
      if (read) request = std::move(uninstall);
      return read;
    }
  }
}

using runtime::Overloaded;

}  // namespace

// ---- ExecutionResult

void ExecutionResult::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("operation_id");
  w.integer(operation_id);
  w.key("status");
  write_status(w, status);
  w.end_object();
}

std::string ExecutionResult::to_json() const {
  return to_text(*this, [](json::Writer& w, const ExecutionResult& r) { r.write_json(w); });
}

std::expected<ExecutionResult, json::Error> ExecutionResult::read_json(json::Reader& reader) {
  ExecutionResult result;
  const std::array fields{
      Field{"operation_id", into(result.operation_id, jr::read_i64)},
      Field{"status", [&](json::Reader& r) { return read_status(r, result.status); }},
  };
  auto read = jr::read_struct(reader, "struct ExecutionResult", "struct ExecutionResult with 2 elements", fields);
  if (!read) return std::unexpected(std::move(read.error()));
  return result;
}

std::expected<ExecutionResult, json::Error> ExecutionResult::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

std::size_t ExecutionResult::hash() const {
  const std::size_t payload = std::visit(
      Overloaded{
          [](const ExecutionStatus::Error& e) { return std::hash<std::string>{}(e.message); },
          [](const ExecutionStatus::ActionRequired& a) { return a.error.hash(); },
          [](const auto&) { return std::size_t{0}; },
      },
      status.value());
  std::size_t seed = std::hash<std::int64_t>{}(operation_id);
  for (const std::size_t part : {status.value().index(), payload}) seed = seed * 31 + part;
  return seed;
}

// ---- AppInfo, UpdateMeta, AuthenticatedUpdateMeta

std::string AppInfo::to_json() const { return to_text(*this, write_app_info); }
std::expected<AppInfo, json::Error> AppInfo::from_json(std::string_view text) {
  return from_text<AppInfo>(text, read_app_info);
}

std::string UpdateMeta::to_json() const { return to_text(*this, write_update_meta); }
std::expected<UpdateMeta, json::Error> UpdateMeta::from_json(std::string_view text) {
  return from_text<UpdateMeta>(text, read_update_meta);
}
std::expected<UpdateMeta, std::string> UpdateMeta::from_json_value(const nlohmann::json& value) {
  return from_value<UpdateMeta>(value);
}

std::string AuthenticatedUpdateMeta::to_json() const { return to_text(*this, write_authenticated_update_meta); }
std::expected<AuthenticatedUpdateMeta, json::Error> AuthenticatedUpdateMeta::from_json(std::string_view text) {
  return from_text<AuthenticatedUpdateMeta>(text, read_authenticated_update_meta);
}
std::expected<AuthenticatedUpdateMeta, std::string> AuthenticatedUpdateMeta::from_json_value(
    const nlohmann::json& value) {
  return from_value<AuthenticatedUpdateMeta>(value);
}

// ---- InstallerRequest

std::expected<void, std::string> InstallerRequest::write_json(json::Writer& w) const {
  const std::string_view name = kInstallerVariants[value_.index()].name;
  return std::visit(
      Overloaded{
          [&](const CheckVersion& check) -> std::expected<void, std::string> {
            w.begin_object();
            w.key(name);
            w.begin_object();
            w.key("channel");
            w.string(check.channel);
            w.key("target");
            w.string(check.target);
            w.key("current_version");
            check.current_version ? w.string(*check.current_version) : w.null();
            w.end_object();
            w.end_object();
            return {};
          },
          [&](const Download& download) -> std::expected<void, std::string> {
            w.begin_object();
            w.key(name);
            write_authenticated_update_meta(w, download.update);
            w.end_object();
            return {};
          },
          [&](const Update& update) -> std::expected<void, std::string> {
            const std::string& path = update.installer_path.native();
            if (json::utf8_error(path)) return std::unexpected("path contains invalid UTF-8 characters");
            w.begin_object();
            w.key(name);
            w.begin_object();
            w.key("installer_path");
            w.string(path);
            w.key("update");
            write_authenticated_update_meta(w, update.update);
            w.end_object();
            w.end_object();
            return {};
          },
          [&](const Uninstall& uninstall) -> std::expected<void, std::string> {
            w.begin_object();
            w.key(name);
            w.begin_object();
            w.key("app");
            write_app_info(w, uninstall.app);
            w.end_object();
            w.end_object();
            return {};
          },
          [&](const auto&) -> std::expected<void, std::string> {
            w.string(name);
            return {};
          },
      },
      value_);
}

std::expected<std::string, std::string> InstallerRequest::to_json() const {
  std::string out;
  json::Writer writer(out);
  if (auto written = write_json(writer); !written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<InstallerRequest, json::Error> InstallerRequest::from_json(std::string_view text) {
  return jr::read_text<InstallerRequest>(text, [](json::Reader& reader, InstallerRequest& request) {
    return jr::read_variant(reader, kInstallerVariants, [&](std::size_t index, json::Reader& r) {
      return read_installer_payload(index, r, request);
    });
  });
}

// ---- Debug forms

void write_debug(tracing::DebugWriter& w, const ExecutionStatus& status) {
  auto variant = w.debug_tuple(kStatusVariants[status.value().index()].name);
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&status.value())) variant.field(error->message);
  if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&status.value())) variant.field(action->error);
  variant.finish();
}

void write_debug(tracing::DebugWriter& w, const ExecutionResult& result) {
  w.debug_struct("ExecutionResult").field("operation_id", result.operation_id).field("status", result.status).finish();
}

void write_debug(tracing::DebugWriter& w, const AppInfo& app) {
  w.debug_struct("AppInfo")
      .field("name", app.name)
      .field("version", app.version)
      .field("guid", app.guid)
      .field("install_location", app.install_location)
      .finish();
}

void write_debug(tracing::DebugWriter& w, const UpdateMeta& update) {
  w.debug_struct("UpdateMeta")
      .field("version", update.version)
      .field("url", update.url)
      .field("signature", update.signature)
      .field("notes", update.notes)
      .field("_pub_date", update.pub_date)
      .field("format", update.format)
      .finish();
}

void write_debug(tracing::DebugWriter& w, const AuthenticatedUpdateMeta& update) {
  w.debug_struct("AuthenticatedUpdateMeta")
      .field("update_meta", update.update_meta)
      .field("token", Redacted{update.token.size()})
      .finish();
}

void write_debug(tracing::DebugWriter& w, const InstallerRequest& request) {
  const std::string_view name = kInstallerVariants[request.value().index()].name;
  std::visit(Overloaded{
                 [&](const InstallerRequest::CheckVersion& check) {
                   w.debug_struct(name)
                       .field("channel", check.channel)
                       .field("target", check.target)
                       .field("current_version", check.current_version)
                       .finish();
                 },
                 [&](const InstallerRequest::Download& download) { w.debug_tuple(name).field(download.update).finish(); },
                 [&](const InstallerRequest::Update& update) {
                   w.debug_struct(name)
                       .field("installer_path", update.installer_path.string())
                       .field("update", update.update)
                       .finish();
                 },
                 [&](const InstallerRequest::Uninstall& uninstall) {
                   w.debug_struct(name).field("app", uninstall.app).finish();
                 },
                 [&](const auto&) { w.raw(name); },
             },
             request.value());
}

}  // namespace vk::lockdown_ipc
