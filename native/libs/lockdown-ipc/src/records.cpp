#include "lockdown-ipc/records.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "json/fields.h"
#include "json/utf8.h"
#include "lockdown-shared/errors.h"
#include "runtime/overloaded.h"

namespace vk::lockdown_ipc {

// ---- Record tables

constexpr auto json_record(const AppInfo*) {
  return json::record("struct AppInfo", json::field("name", &AppInfo::name), json::field("version", &AppInfo::version),
                      json::field("guid", &AppInfo::guid), json::field("installLocation", &AppInfo::install_location));
}

constexpr auto json_record(const UpdateMeta*) {
  return json::record("struct UpdateMeta", json::field("version", &UpdateMeta::version),
                      json::field("url", &UpdateMeta::url), json::field("signature", &UpdateMeta::signature),
                      json::field("notes", &UpdateMeta::notes).defaulted(),
                      json::field("pubDate", &UpdateMeta::pub_date).also_read_as("pub_date"),
                      json::field("format", &UpdateMeta::format).defaulted());
}

constexpr auto json_record(const AuthenticatedUpdateMeta*) {
  return json::record("struct AuthenticatedUpdateMeta",
                      json::field("updateMeta", &AuthenticatedUpdateMeta::update_meta),
                      json::field("token", &AuthenticatedUpdateMeta::token));
}

constexpr auto json_record(const InstallerRequest::CheckVersion*) {
  using CheckVersion = InstallerRequest::CheckVersion;
  return json::record("struct variant InstallerRequest::CheckVersion", json::field("channel", &CheckVersion::channel),
                      json::field("target", &CheckVersion::target),
                      json::field("current_version", &CheckVersion::current_version));
}

// The installer's path, a JSON string; InstallerRequest::write_json has checked that it is UTF-8.
struct PathCodec {
  json::Result read(json::Reader& reader, std::filesystem::path& out) const {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("path string"));
    const auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    out = std::filesystem::path(std::string(*text));
    return {};
  }
  void write(json::Writer& writer, const std::filesystem::path& path) const { writer.string(path.native()); }
};

constexpr auto json_record(const InstallerRequest::Update*) {
  using Update = InstallerRequest::Update;
  return json::record("struct variant InstallerRequest::Update",
                      json::field("installer_path", &Update::installer_path, PathCodec{}),
                      json::field("update", &Update::update));
}

constexpr auto json_record(const InstallerRequest::Uninstall*) {
  return json::record("struct variant InstallerRequest::Uninstall",
                      json::field("app", &InstallerRequest::Uninstall::app));
}

constexpr auto kStatusVariants = json::variants(
    json::unit<ExecutionStatus::Started>("Started"), json::unit<ExecutionStatus::Stopped>("Stopped"),
    json::newtype("Error", &ExecutionStatus::Error::message),
    json::newtype("ActionRequired", &ExecutionStatus::ActionRequired::error));

constexpr auto kInstallerVariants = json::variants(
    json::unit<InstallerRequest::RunVornekal>("RunVornekal"), json::unit<InstallerRequest::GetAppInfo>("GetAppInfo"),
    json::struct_variant<InstallerRequest::CheckVersion>("CheckVersion"),
    json::newtype("Download", &InstallerRequest::Download::update),
    json::struct_variant<InstallerRequest::Update>("Update"), json::unit<InstallerRequest::AutoUpdate>("AutoUpdate"),
    json::struct_variant<InstallerRequest::Uninstall>("Uninstall"));

json::Result json_read(json::Reader& reader, ExecutionStatus& status) {
  ExecutionStatus::Variant value;
  if (auto read = json::read_variant(reader, value, kStatusVariants); !read) return read;
  status = std::move(value);
  return {};
}

void json_write(json::Writer& writer, const ExecutionStatus& status) {
  json::write_variant(writer, status.value(), kStatusVariants);
}

constexpr auto json_record(const ExecutionResult*) {
  return json::record("struct ExecutionResult", json::field("operation_id", &ExecutionResult::operation_id),
                      json::field("status", &ExecutionResult::status));
}

namespace {

// A token shown only by its length.
struct Redacted {
  std::size_t length;
};

void write_debug(tracing::DebugWriter& w, const Redacted& redacted) {
  w.raw(fmt::format("<redacted, {} bytes>", redacted.length));
}

using runtime::Overloaded;

}  // namespace

// ---- ExecutionResult

void ExecutionResult::write_json(json::Writer& w) const {
  static constexpr auto kTable = json_record(static_cast<const ExecutionResult*>(nullptr));
  json::write_record(w, *this, kTable);
}

std::string ExecutionResult::to_json() const { return json::to_text(*this); }

std::expected<ExecutionResult, json::Error> ExecutionResult::read_json(json::Reader& reader) {
  static constexpr auto kTable = json_record(static_cast<const ExecutionResult*>(nullptr));
  ExecutionResult result;
  if (auto read = json::read_record(reader, result, kTable); !read) return std::unexpected(std::move(read.error()));
  return result;
}

std::expected<ExecutionResult, json::Error> ExecutionResult::from_json(std::string_view text) {
  return json::read_text<ExecutionResult>(text);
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

std::string AppInfo::to_json() const { return json::to_text(*this); }
std::expected<AppInfo, json::Error> AppInfo::from_json(std::string_view text) { return json::read_text<AppInfo>(text); }

std::string UpdateMeta::to_json() const { return json::to_text(*this); }
std::expected<UpdateMeta, json::Error> UpdateMeta::from_json(std::string_view text) {
  return json::read_text<UpdateMeta>(text);
}

std::string AuthenticatedUpdateMeta::to_json() const { return json::to_text(*this); }
std::expected<AuthenticatedUpdateMeta, json::Error> AuthenticatedUpdateMeta::from_json(std::string_view text) {
  return json::read_text<AuthenticatedUpdateMeta>(text);
}

// ---- InstallerRequest

std::expected<void, std::string> InstallerRequest::write_json(json::Writer& w) const {
  if (const auto* update = std::get_if<Update>(&value_)) {
    if (json::utf8_error(update->installer_path.native())) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
  }
  json::write_variant(w, value_, kInstallerVariants);
  return {};
}

std::expected<std::string, std::string> InstallerRequest::to_json() const {
  std::string out;
  json::Writer writer(out);
  if (auto written = write_json(writer); !written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<InstallerRequest, json::Error> InstallerRequest::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) -> std::expected<InstallerRequest, json::Error> {
    Variant value;
    if (auto read = json::read_variant(reader, value, kInstallerVariants); !read) return std::unexpected(read.error());
    return InstallerRequest(std::move(value));
  });
}

// ---- Debug forms

void write_debug(tracing::DebugWriter& w, const ExecutionStatus& status) {
  auto variant = w.debug_tuple(kStatusVariants.names[status.value().index()]);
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
  const std::string_view name = kInstallerVariants.names[request.value().index()];
  std::visit(
      Overloaded{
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
