/*
 * Turns one log event into the multi-line text of a development console. A single string collects
 * everything: the metadata pieces go in first, then a Painter appends the event's parts to the
 * same string, with terminal styles when colours are on. The fields of the event and of its spans
 * share one helper, and invalid UTF-8 is replaced last, over the finished text.
 */
#include "service/logger/formatter/inline_event_formatter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "json/utf8.h"
#include "service/logger/metadata.h"

namespace vk::app::service::logger {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(tracing::Level level) {
  switch (level) {
    case tracing::Level::error: return "\x1b[31m";
    case tracing::Level::warn: return "\x1b[33m";
    case tracing::Level::info: return "\x1b[32m";
    case tracing::Level::debug: return "\x1b[34m";
    case tracing::Level::trace: return "\x1b[35m";
  }
  return "";
}

// Appends to the caller's string, which must outlive it. With colours off both methods write bare
// text, so callers need no check of their own.
class Painter {
 public:
  Painter(std::string& out, bool colours) : out_(out), colours_(colours) {}
  void paint(std::string_view style, std::string_view text) {
    if (colours_) out_ += style;
    out_ += text;
    if (colours_) out_ += kReset;
  }
  void plain(std::string_view text) { out_ += text; }

 private:
  std::string& out_;
  bool colours_;
};

// Two fields with the separator ", " give "a: 1, b: 2": nothing leads or trails, so the caller
// writes whatever stands around the list.
void append_fields(Painter& painter, std::span<const tracing::Field> fields, std::string_view separator) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) painter.plain(separator);
    first = false;
    painter.paint(kItalic, field.name.text());
    painter.plain(": ");
    painter.plain(tracing::render(field.value));
  }
}

}  // namespace

std::string InlineEventFormatter::format(const tracing::Event& event) const {
  std::string out;
  for (const auto& [key, value] : metadata_snapshot()) out += fmt::format("[{}={}] ", metadata_key_name(key), value);

  Painter painter(out, colours_);
  // %S prints the fraction at the precision of the time point, so this cast gives six decimals, as
  // in 12:00:05.000123Z.
  const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(event.time);
  painter.paint(kDim, fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", micros));
  painter.plain(" ");
  painter.paint(level_colour(event.level), fmt::format("{:>5}", tracing::level_name(event.level)));
  painter.plain(" ");
  painter.paint(kBold, event.target);
  painter.plain(": ");
  painter.plain(event.message);
  if (!event.fields.empty()) {
    // Without a message the fields follow the target's colon directly, with no leading comma.
    if (!event.message.empty()) painter.plain(", ");
    append_fields(painter, event.fields, ", ");
  }
  painter.plain("\n    ");
  painter.paint(kDim, fmt::format("at {}:{}", event.location.file_name(), event.location.line()));
  painter.plain("\n");
  for (auto span = event.spans.rbegin(); span != event.spans.rend(); ++span) {
    painter.plain("    ");
    painter.paint(kDim, "in ");
    painter.paint(kBold, fmt::format("{}::{}", (*span)->target(), (*span)->name()));
    const auto fields = (*span)->fields();
    if (!fields.empty()) {
      painter.paint(kDim, " with ");
      append_fields(painter, fields, ", ");
    }
    painter.plain("\n");
  }
  painter.plain("\n");
  // Bytes of a field or message that are not UTF-8 reach the console as U+FFFD, as in the event log.
  if (!json::valid_utf8(out)) out = json::lossy_utf8(out);
  return out;
}

// Null stands for an unset variable. The text itself is not examined, so "0" asks for plain text
// too.
bool no_color_requested(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace vk::app::service::logger
