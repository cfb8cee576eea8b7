/*
 * Gives the execution and installer records their JSON and debug forms. Each record has one field
 * table and each variant type one variant table, and reading, writing and debug output all walk
 * these tables, so a field is described in a single place. Codecs attached to a field change how
 * it is handled: one hides a secret in debug forms, one carries a path. Installer records refuse
 * to be written when a text is not UTF-8, and a request is rendered completely before it reaches
 * the caller's writer.
 */
#include "lockdown-ipc/records.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "json/fields.h"
#include "json/utf8.h"
#include "lockdown-shared/errors.h"
#include "runtime/overloaded.h"

namespace vk::lockdown_ipc {

// ---- Record tables: the JSON form and, through each field's member name and its codec's
// `debug` where it has one, the debug form

namespace {

// A token shown only by its length.
struct Redacted {
  std::size_t length;
};

// Written raw, so the placeholder appears without the quotes a text would get: a token of 32 bytes
// shows as <redacted, 32 bytes>.
void write_debug(tracing::DebugWriter& w, const Redacted& redacted) {
  w.raw(fmt::format("<redacted, {} bytes>", redacted.length));
}

// A secret, written into JSON as it is and shown in debug forms only by its length.
struct SecretCodec : json::ByType {
  // write_debug_record picks this function up by its presence. Without it the secret itself would
  // be shown, as the fallback there prints the plain value.
  Redacted debug(const std::string& secret) const { return {secret.size()}; }
};

using runtime::Overloaded;

}  // namespace

// The pointer is never read; its type alone selects the table for a record. The first name of a
// field is the one in JSON, while shown_as sets the name in debug forms. The type text also
// matters to debug forms, which take the record's name from what follows its first space.
constexpr auto json_record(const AppInfo*) {
  return json::record("struct AppInfo", json::field("name", &AppInfo::name), json::field("version", &AppInfo::version),
                      json::field("guid", &AppInfo::guid),
                      json::field("installLocation", &AppInfo::install_location).shown_as("install_location"));
}

// `notes` and `format` may be absent from the input. The date is written as `pubDate` but read
// under `pub_date` as well.
constexpr auto json_record(const UpdateMeta*) {
  return json::record("struct UpdateMeta", json::field("version", &UpdateMeta::version),
                      json::field("url", &UpdateMeta::url), json::field("signature", &UpdateMeta::signature),
                      json::field("notes", &UpdateMeta::notes).defaulted(),
                      json::field("pubDate", &UpdateMeta::pub_date).also_read_as("pub_date").shown_as("_pub_date"),
                      json::field("format", &UpdateMeta::format).defaulted());
}

constexpr auto json_record(const AuthenticatedUpdateMeta*) {
  // SecretCodec affects only debug forms: JSON carries the token in full, so the text from
  // to_json() must not be logged.
  return json::record("struct AuthenticatedUpdateMeta",
                      json::field("updateMeta", &AuthenticatedUpdateMeta::update_meta).shown_as("update_meta"),
                      json::field("token", &AuthenticatedUpdateMeta::token, SecretCodec{}));
}

constexpr auto json_record(const InstallerRequest::CheckVersion*) {
  using CheckVersion = InstallerRequest::CheckVersion;
  // Debug output does not use this type text for a variant's name: it has two words before the
  // name, and only the first would be cut off. write_debug_variant passes the name from the
  // variant table instead.
  return json::record("struct variant InstallerRequest::CheckVersion", json::field("channel", &CheckVersion::channel),
                      json::field("target", &CheckVersion::target),
                      json::field("current_version", &CheckVersion::current_version));
}

// The installer's path, a JSON string; InstallerRequest::write_json has checked that it is UTF-8.
// Debug forms show it as a text.
struct PathCodec {
  std::string debug(const std::filesystem::path& path) const { return path.string(); }
  json::Result read(json::Reader& reader, std::filesystem::path& out) const {
    // The kind is looked at before anything is read, so that a number or an object is reported as
    // a wrong type with "path string" as what was expected.
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("path string"));
    const auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    out = std::filesystem::path(std::string(*text));
    return {};
  }
  // Writes the path's bytes as they are and has no way to report a failure, which is why the check
  // for UTF-8 comes earlier.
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

// Reading, writing and debug forms share this table. The names are part of the JSON exchanged with
// the other side, so renaming one breaks peers that still use the old name.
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
  // Read into a separate value, so that a failed read leaves the caller's status as it was.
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

// ---- ExecutionResult

void ExecutionResult::write_json(json::Writer& w) const {
  json::write_record(w, *this, json::record_table<ExecutionResult>);
}

std::string ExecutionResult::to_json() const { return json::to_text(*this); }

std::expected<ExecutionResult, json::Error> ExecutionResult::read_json(json::Reader& reader) {
  ExecutionResult result;
  if (auto read = json::read_record(reader, result, json::record_table<ExecutionResult>); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

std::expected<ExecutionResult, json::Error> ExecutionResult::from_json(std::string_view text) {
  return json::read_text<ExecutionResult>(text);
}

// Combines the id, the index of the status alternative and the hash of its payload. The index
// keeps apart alternatives without a payload, which all contribute 0.
std::size_t ExecutionResult::hash() const {
  const std::size_t payload = std::visit(
      Overloaded{
          [](const ExecutionStatus::Error& e) { return std::hash<std::string>{}(e.message); },
          [](const ExecutionStatus::ActionRequired& a) { return a.error.hash(); },
          [](const auto&) { return std::size_t{0}; },
      },
      status.value());
  std::size_t seed = std::hash<std::int64_t>{}(operation_id);
  // Where std::hash leaves integers unchanged, id 7 with alternative 1 and payload 0 gives 7 * 31
  // + 1 = 218, then 218 * 31 + 0 = 6758.
  for (const std::size_t part : {status.value().index(), payload}) seed = seed * 31 + part;
  return seed;
}

// ---- AppInfo, UpdateMeta, AuthenticatedUpdateMeta

namespace {

// The JSON of an installer record, refused when one of its texts is not UTF-8.
template <class Record>
std::expected<std::string, std::string> exact_json(const Record& record) {
  // write_exact supplies the writer and returns either the finished text or the reason for
  // refusing it.
  return json::write_exact([&](json::Writer& writer) { json::write_value(writer, record); });
}

}  // namespace

std::expected<std::string, std::string> AppInfo::to_json() const { return exact_json(*this); }
std::expected<AppInfo, json::Error> AppInfo::from_json(std::string_view text) { return json::read_text<AppInfo>(text); }

std::expected<std::string, std::string> UpdateMeta::to_json() const { return exact_json(*this); }
std::expected<UpdateMeta, json::Error> UpdateMeta::from_json(std::string_view text) {
  return json::read_text<UpdateMeta>(text);
}

std::expected<std::string, std::string> AuthenticatedUpdateMeta::to_json() const { return exact_json(*this); }
std::expected<AuthenticatedUpdateMeta, json::Error> AuthenticatedUpdateMeta::from_json(std::string_view text) {
  return json::read_text<AuthenticatedUpdateMeta>(text);
}

// ---- InstallerRequest

std::expected<void, std::string> InstallerRequest::write_json(json::Writer& w) const {
  // Only Update holds a path. Checking it first gives the caller an error that names the path, and
  // keeps PathCodec's precondition.
  if (const auto* update = std::get_if<Update>(&value_)) {
    if (json::utf8_error(update->installer_path.native())) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
  }
  // Written apart, so that the request refuses such a text whatever the caller's writer does.
  const auto text = json::write_exact(
      [&](json::Writer& exact) { json::write_variant(exact, value_, kInstallerVariants); });
  if (!text) return std::unexpected(text.error());
  // Reached only with a complete text, so a refused request leaves nothing half-written in the
  // caller's output.
  w.raw(*text);
  return {};
}

std::expected<std::string, std::string> InstallerRequest::to_json() const {
  std::string out;
  json::Writer writer(out);
  // On failure the partial `out` is dropped and just the reason is returned.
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

// ---- Debug forms, from the tables

namespace {

// `Name { member: value, .. }`: each field under its member's name, as its codec shows it.
template <class Record, class... Fs>
void write_debug_record(tracing::DebugWriter& w, std::string_view name, const Record& record,
                        const json::RecordTable<Record, Fs...>& table) {
  auto shown = w.debug_struct(name);
  table.for_each_field(record, [&](const auto& field, const auto& value) {
    // Decided at compile time for each field: a codec with a `debug` function chooses what is
    // shown, and other fields go to the debug writer as they are.
    if constexpr (requires { field.codec.debug(value); }) {
      shown.field(field.shown_name(), field.codec.debug(value));
    } else {
      shown.field(field.shown_name(), value);
    }
  });
  shown.finish();
}

// A record named as its table names its type ("struct AppInfo" shows as AppInfo { .. }).
template <class Record>
void write_debug_record(tracing::DebugWriter& w, const Record& record) {
  constexpr auto& table = json::record_table<Record>;
  std::string_view name = table.type_text;
  // For "struct AppInfo" the space is at 6, so 7 characters go and "AppInfo" remains. A text
  // without a space stays whole, because npos + 1 wraps to 0.
  name.remove_prefix(name.find(' ') + 1);
  write_debug_record(w, name, record, table);
}

// A variant by its name: `Name`, `Name(payload)` or `Name { member: value, .. }`.
template <class Variant, class... As>
void write_debug_variant(tracing::DebugWriter& w, const Variant& value, const json::VariantTable<As...>& table) {
  // The entry's shape is known at compile time, so each branch is compiled only for payloads that
  // have the member or the record table it uses.
  table.visit(value, [&](const auto& variant, const auto& payload) {
    using Entry = std::remove_cvref_t<decltype(variant)>;
    if constexpr (Entry::shape == json::Shape::Unit) {
      w.raw(variant.name);
    } else if constexpr (Entry::shape == json::Shape::Newtype) {
      w.debug_tuple(variant.name).field(payload.*variant.member).finish();
    } else {
      // The name is passed explicitly, since the one derived from the table's type text would
      // begin with "variant".
      write_debug_record(w, variant.name, payload, json::record_table<typename Entry::alternative_type>);
    }
  });
}

}  // namespace

void write_debug(tracing::DebugWriter& w, const ExecutionStatus& status) {
  write_debug_variant(w, status.value(), kStatusVariants);
}
void write_debug(tracing::DebugWriter& w, const ExecutionResult& result) { write_debug_record(w, result); }
void write_debug(tracing::DebugWriter& w, const AppInfo& app) { write_debug_record(w, app); }
void write_debug(tracing::DebugWriter& w, const UpdateMeta& update) { write_debug_record(w, update); }
void write_debug(tracing::DebugWriter& w, const AuthenticatedUpdateMeta& update) { write_debug_record(w, update); }
// Payloads inside the request are shown by their own debug forms, so a token in an
// AuthenticatedUpdateMeta stays redacted here too.
void write_debug(tracing::DebugWriter& w, const InstallerRequest& request) {
  write_debug_variant(w, request.value(), kInstallerVariants);
}

}  // namespace vk::lockdown_ipc
