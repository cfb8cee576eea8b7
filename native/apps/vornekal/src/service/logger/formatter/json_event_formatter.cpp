/*
 * Turns one log event into a line of JSON that the log upload can read back. The event's message
 * and fields are first gathered into one map, which supplies both the entry's message text and its
 * exit code and client event; the rest comes from the metadata store, the session id and the
 * clock. The finished line is built in a buffer kept per thread, and a copy of it is handed to the
 * caller's write function.
 */
#include "service/logger/formatter/json_event_formatter.h"

#include <cmath>

#include "app_constants.h"
#include "json/writer.h"
#include "protocol-client/json_codec.h"
#include "service/logger/metadata.h"
#include "tracing/rate_limit.h"

namespace vk::app::service::logger {
namespace {

// The match is exact. A missing text equals neither literal, so it ends as unspecified just like
// an unknown one.
protocol::ExitCode exit_code_from_text(std::optional<std::string_view> text) {
  if (text == "clean") return ::event::log::v1::EXIT_CODE_CLEAN;
  if (text == "crash") return ::event::log::v1::EXIT_CODE_CRASH;
  return ::event::log::v1::EXIT_CODE_UNSPECIFIED;
}

// Android counts as a Chromebook here. A system not listed, such as "linux", and a missing one are
// both unspecified.
protocol::ClientType client_type_from_os(const std::optional<std::string>& os) {
  if (os == "windows") return ::event::log::v1::CLIENT_TYPE_WIN;
  if (os == "macos") return ::event::log::v1::CLIENT_TYPE_OSX;
  if (os == "android") return ::event::log::v1::CLIENT_TYPE_CHROMEBOOK;
  if (os == "ios") return ::event::log::v1::CLIENT_TYPE_IOS;
  return ::event::log::v1::CLIENT_TYPE_UNSPECIFIED;
}

// A value as the entry's message shows it between its quotes: a text as it is, the debug form of
// a text without its enclosing quotes, any other value as its rendering.
void append_shown(std::string& out, const tracing::FieldValue& value) {
  if (const auto* debug = std::get_if<tracing::DebugText>(&value)) {
    std::string_view text = debug->text;
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing quote. Only the outer pair goes: escapes inside the text stay as they are.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    out += text;
    return;
  }
  tracing::append_rendered(out, value);
}

// A float the entry can carry: a value that is not finite becomes the default 0.
float finite_or_zero(std::optional<float> value) { return value && std::isfinite(*value) ? *value : 0.0f; }

void set_timestamp(google::protobuf::Timestamp& timestamp, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Rounds down rather than towards zero, because the nanos of a protobuf Timestamp must not be
  // negative. A time 0.25 s before the epoch becomes seconds -1 and nanos 750000000, not 0 and
  // -250000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  timestamp.set_seconds(seconds.count());
  timestamp.set_nanos(static_cast<std::int32_t>((since_epoch - seconds).count()));
}

// The line buffer of each thread, and whether an event of this thread is being formatted.
thread_local std::string t_line;
// Tells a nested call of format on the same thread that t_line is already in use.
thread_local bool t_formatting = false;

}  // namespace

// Later values win: of two fields with the same name the last one stays, and a field named
// "message" replaces the event's own text. An empty message adds no key.
EventFields record_event_fields(const tracing::Event& event) {
  EventFields fields;
  if (!event.message.empty()) fields.insert_or_assign("message", std::string(event.message));
  for (const auto& field : event.fields) fields.insert_or_assign(field.name.text(), field.value);
  return fields;
}

// Gives text such as message="saved" count="3", in the map's order. Fields that also set a part of
// the entry of their own, like exit_code, appear here as well.
std::string get_formatted_message(const EventFields& fields) {
  std::string message;
  for (const auto& [name, value] : fields) {
    if (!message.empty()) message += ' ';
    message += name;
    message += "=\"";
    append_shown(message, value);
    message += '"';
  }
  return message;
}

// Only texts and debug texts count; a number or any other kind gives nothing, as a missing field
// does. A debug text keeps its enclosing quotes here, unlike in append_shown. The view points into
// the map, so it holds only while that field stays unchanged.
std::optional<std::string_view> field_text(const EventFields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  if (const auto* debug = std::get_if<tracing::DebugText>(&found->second)) return debug->text;
  return std::nullopt;
}

// A name the lookup does not know becomes unspecified, so an odd client_event never costs the
// entry.
protocol::ClientEvent client_event_from_name(std::string_view name) {
  return protocol::client_event_from_variant_name(name).value_or(::event::log::v1::CLIENT_EVENT_UNSPECIFIED);
}

protocol::ClientLogEntry get_client_log_entry(const EventFields& fields, std::string message,
                                              const EntryContext& context) {
  protocol::ClientLogEntry entry;
  entry.set_session_id(std::string(context.session_id));
  // Metadata is read anew for each entry, and a key without a value becomes 0 or an empty text, so
  // an event logged before the store is filled still gives a complete entry.
  entry.set_exam_id(get_metadata_int(MetadataKey::exam_id).value_or(0));
  entry.set_student_id(get_metadata_int(MetadataKey::student_id).value_or(0));
  entry.set_exit_code(exit_code_from_text(field_text(fields, "exit_code")));
  entry.set_event(client_event_from_name(field_text(fields, "client_event").value_or("")));
  entry.set_message(std::move(message));
  set_timestamp(*entry.mutable_timestamp(), context.now);
  entry.set_os_version(get_metadata_text(MetadataKey::os_version).value_or(""));
  const auto version = get_metadata_text(MetadataKey::qz_version).value_or("");
  entry.set_client_version(version);

  auto& display = *entry.mutable_display_settings();
  display.set_resolution_width(get_metadata_int(MetadataKey::resolution_width).value_or(0));
  display.set_resolution_height(get_metadata_int(MetadataKey::resolution_height).value_or(0));
  display.set_pixel_ratio(finite_or_zero(get_metadata_float(MetadataKey::pixel_ratio)));
  display.set_color_depth(get_metadata_int(MetadataKey::color_depth).value_or(0));
  display.set_count(get_metadata_int(MetadataKey::monitor_count).value_or(0));

  entry.set_touch_enabled(false);
  entry.set_managed_environment(false);
  const auto os_type = get_metadata_text(MetadataKey::os_type);
  entry.set_client_type(client_type_from_os(os_type));
  // For example "vornekal-macos-1.4.0"; a missing part leaves its place empty but keeps the
  // dashes.
  entry.set_user_agent("vornekal-" + os_type.value_or("") + "-" + version);

  auto& location = *entry.mutable_location();
  location.set_country(get_metadata_text(MetadataKey::country).value_or(""));
  location.set_region(get_metadata_text(MetadataKey::region).value_or(""));
  location.set_city(get_metadata_text(MetadataKey::city).value_or(""));
  location.set_city_lat(finite_or_zero(get_metadata_float(MetadataKey::city_lat)));
  location.set_city_long(finite_or_zero(get_metadata_float(MetadataKey::city_long)));
  // The upload adds its process-wide sequence number to this index, so 0 here makes the sent index
  // exactly that number.
  entry.set_index(0);
  return entry;
}

// The limit counts bytes, and a message of exactly that size passes whole. It applies before JSON
// escaping, so the written line can be longer.
std::string clip_message(std::string message) {
  if (message.size() <= kMaxMessageBytes) return message;
  return tracing::clipped(message, kMaxMessageBytes);
}

void append_entry_line(std::string& out, const protocol::ClientLogEntry& entry) {
  json::Writer writer(out);
  // Every value of the entry is one its enums define and every float is finite, so writing
  // cannot fail. The writer is the one door of every text into the line: the message and the
  // fields in it, the metadata; bytes that are not UTF-8 pass it as U+FFFD, so that the upload can
  // read the line back.
  (void)protocol::write_json(entry, writer);
  // The upload splits the log at newlines and reads each piece as one entry, so each entry must
  // end with its own.
  out += '\n';
}

// Fills in the process's session id and the system clock where the options leave them out, so that
// format can use both without checking.
JsonEventFormatter::JsonEventFormatter(Options options) : options_(std::move(options)) {
  if (options_.session_id.empty()) options_.session_id = constants::SESSION_ID();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

void JsonEventFormatter::format(const tracing::Event& event, const std::function<void(std::string line)>& write) const {
  std::string nested;
  // If the clock or the write function logs on this thread, format runs again inside itself. The
  // inner call then builds its line in its own string and leaves the outer call's buffer alone.
  const bool reentered = t_formatting;
  std::string& line = reentered ? nested : t_line;
  t_formatting = true;

  auto fields = record_event_fields(event);
  auto message = clip_message(get_formatted_message(fields));
  const auto entry = get_client_log_entry(fields, std::move(message), {options_.session_id, options_.now()});
  line.clear();
  append_entry_line(line, entry);
  write(std::string(line));
  line.clear();

  // Puts back the value found on entry: an inner call leaves the flag set for the outer one still
  // running, and only the outermost clears it.
  t_formatting = reentered;
}

}  // namespace vk::app::service::logger
