#pragma once
// Turns a log event into one line of the event-log file: a client log entry as compact JSON with
// the session, the metadata of the moment and the event's client event, followed by a line feed.
// The upload reads these lines back, so keys, their order and value forms are a contract with it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol-client/messages.h"
#include "tracing/tracing.h"

namespace vk::app::service::logger {

// An event's own fields by name (ordered by their bytes), each value as it was recorded. A later
// field of the same name replaces an earlier one. Names are the fields' own, which live as long as
// the process.
using EventFields = std::map<std::string_view, tracing::FieldValue>;

// Collects the event's message (as the text field "message") and its fields.
EventFields record_event_fields(const tracing::Event& event);

// name="value" pieces in field order, joined by one space: a text as it is, the debug form of a
// text without its enclosing quotes, any other value as its rendering.
std::string get_formatted_message(const EventFields& fields);

// The text a field such as "exit_code" or "client_event" holds: a text, or a debug text as it
// stands; nothing when the field is absent or holds another kind of value.
std::optional<std::string_view> field_text(const EventFields& fields, std::string_view name);

// The client event's code for its name (ClientInfo gives 20001); any other text gives 0.
protocol::ClientEvent client_event_from_name(std::string_view name);

struct EntryContext {
  std::string_view session_id;
  std::chrono::system_clock::time_point now;
};

// The entry for the fields and message, with the metadata store's values at this moment.
protocol::ClientLogEntry get_client_log_entry(const EventFields& fields, std::string message,
                                              const EntryContext& context);

// The most of an event's message that its entry holds: a longer one is cut at a character and
// followed by "… (N bytes)" with its whole length. A backend takes no message over 4 MiB (gRPC's
// default), and the entry carries the metadata besides, so one line stays well under that.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// `message` as an entry holds it: unchanged up to kMaxMessageBytes, else cut as above.
std::string clip_message(std::string message);

// Appends the entry as one JSON object and a line feed. Non-finite floats are written as 0.0 and
// bytes of a text that are not UTF-8 as U+FFFD, so that every line can be read back.
void append_entry_line(std::string& out, const protocol::ClientLogEntry& entry);

class JsonEventFormatter {
 public:
  struct Options {
    // The session id of every entry; the process's own when empty.
    std::string session_id;
    std::function<std::chrono::system_clock::time_point()> now;
  };

  JsonEventFormatter() : JsonEventFormatter(Options{}) {}
  explicit JsonEventFormatter(Options options);

  // Formats the event and hands the whole line to `write` in one call, its message clipped to
  // kMaxMessageBytes. The line buffer is the calling thread's own and is reused; an event raised
  // while formatting gets a fresh one.
  void format(const tracing::Event& event, const std::function<void(std::string line)>& write) const;

 private:
  Options options_;
};

}  // namespace vk::app::service::logger
