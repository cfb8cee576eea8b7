// Strict reading and writing of 100,000 event-log lines (ClientLogEntry), each side by side with
// nlohmann-json doing the same work: reading turns each line into a log entry, as the log upload
// does (ours reads in place into the upload request's entry; nlohmann parses the line into a DOM
// and fills the entry from it); writing turns each entry into a line (nlohmann builds the DOM of
// the entry and dumps it). The two sides run in turns, A B A B, and the medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol-client/json_codec.h"
#include "protocol-client/messages.h"
#include "protocol-client/timestamp.h"

namespace {

using vk::protocol::ClientLogEntry;
using Clock = std::chrono::steady_clock;

// Also the divisor of the average line length that main prints, so it must not be zero.
constexpr int kLines = 100'000;
// An odd count has a true middle: of 9 sorted times, the one at index 4 has four on either side.
constexpr int kRounds = 9;

// Each entry depends on its index alone, so every run measures the same data. Entry 1234 gets exam
// id 1,000,070 (1234 % 97 is 70), the message `Operation 1234 started "ok" after 234 ms` and
// 234,000,000 nanoseconds. The exit code and the region are left unset.
std::vector<ClientLogEntry> make_entries() {
  std::vector<ClientLogEntry> entries(kLines);
  for (int i = 0; i < kLines; ++i) {
    ClientLogEntry& e = entries[static_cast<std::size_t>(i)];
    e.set_session_id("8a6f0c1e-4d2b-4c55-9a3e-2f1d7b9c0e41");
    e.set_exam_id(1'000'000 + i % 97);
    e.set_student_id(55'000'123);
    e.set_event(i % 3 == 0 ? event::log::v1::CLIENT_EVENT_CLIENT_INFO : event::log::v1::CLIENT_EVENT_LOCKDOWN_EXECUTE);
    // The quotation marks inside the message make both writers escape and both readers unescape.
    e.set_message(fmt::format("Operation {} started \"ok\" after {} ms", i, i % 1000));
    e.mutable_timestamp()->set_seconds(1'714'979'289 + i);
    // Whole milliseconds from 0 to 999, so the value stays below the 1,000,000,000 nanoseconds of
    // a full second.
    e.mutable_timestamp()->set_nanos((i % 1000) * 1'000'000);
    e.set_os_version("macOS 14.4.1");
    e.set_client_version("3.2.1");
    auto* display = e.mutable_display_settings();
    display->set_resolution_width(2560);
    display->set_resolution_height(1600);
    display->set_pixel_ratio(2);
    display->set_color_depth(30);
    display->set_count(1);
    e.set_touch_enabled(false);
    e.set_managed_environment(true);
    e.set_client_type(event::log::v1::CLIENT_TYPE_OSX);
    e.set_user_agent("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15");
    auto* location = e.mutable_location();
    location->set_country("SE");
    location->set_city("Stockholm");
    location->set_city_lat(59.3293F);
    location->set_city_long(18.0686F);
    // The timed reads add up this index, so a line that was read leaves a trace in the result;
    // only entry 0 adds nothing.
    e.set_index(i);
  }
  return entries;
}

// ---- the nlohmann side ------------------------------------------------------------------------

std::int64_t int64_of(const nlohmann::json& value) {
  // Takes both forms of a 64-bit integer, "42" and 42. Text without a number or out of range makes
  // stoll throw, and get throws on a value that is no number; nlohmann_read turns either into
  // false.
  return value.is_string() ? std::stoll(value.get_ref<const std::string&>()) : value.get<std::int64_t>();
}

// An unknown key or a value of the wrong type throws instead of returning a result; the catch in
// nlohmann_read makes the whole line fail.
void fill_display(const nlohmann::json& object, ClientLogEntry::DisplaySettings& out) {
  for (const auto& [key, value] : object.items()) {
    if (key == "resolutionWidth")
      out.set_resolution_width(int64_of(value));
    else if (key == "resolutionHeight")
      out.set_resolution_height(int64_of(value));
    else if (key == "pixelRatio")
      out.set_pixel_ratio(value.get<float>());
    else if (key == "colorDepth")
      out.set_color_depth(int64_of(value));
    else if (key == "count")
      out.set_count(int64_of(value));
    else
      throw std::runtime_error("unknown field " + key);
  }
}

// Reports errors by throwing, as fill_display does. The coordinates are parsed as double and
// narrowed to float here, which gives back the float that was written.
void fill_location(const nlohmann::json& object, ClientLogEntry::Location& out) {
  for (const auto& [key, value] : object.items()) {
    if (key == "country")
      out.set_country(value.get<std::string>());
    else if (key == "region")
      out.set_region(value.get<std::string>());
    else if (key == "city")
      out.set_city(value.get<std::string>());
    else if (key == "cityLat")
      out.set_city_lat(value.get<float>());
    else if (key == "cityLong")
      out.set_city_long(value.get<float>());
    else
      throw std::runtime_error("unknown field " + key);
  }
}

// A line into an entry through nlohmann's DOM, with the same conversions as the strict reader
// (64-bit integers from strings, enums from codes, the timestamp from its text).
bool nlohmann_read(const std::string& line, ClientLogEntry& out) {
  // Parsing, type mismatches, stoll and the two fill functions all report by exception, so one
  // handler covers the whole line.
  try {
    const auto document = nlohmann::json::parse(line);
    // The DOM keeps its keys sorted, so fields are filled in alphabetical order, not in the order
    // of the line.
    for (const auto& [key, value] : document.items()) {
      if (key == "sessionId")
        out.set_session_id(value.get<std::string>());
      else if (key == "examId")
        out.set_exam_id(int64_of(value));
      else if (key == "studentId")
        out.set_student_id(int64_of(value));
      else if (key == "exitCode")
        out.set_exit_code(static_cast<event::log::v1::ExitCode>(value.get<int>()));
      else if (key == "event")
        out.set_event(static_cast<event::log::v1::ClientEvent>(value.get<int>()));
      else if (key == "message")
        out.set_message(value.get<std::string>());
      else if (key == "timestamp") {
        // get_ref hands over the string without a copy and throws if the value is not a string.
        auto time = vk::protocol::parse_timestamp(value.get_ref<const std::string&>());
        if (!time) return false;
        *out.mutable_timestamp() = *time;
      } else if (key == "osVersion")
        out.set_os_version(value.get<std::string>());
      else if (key == "clientVersion")
        out.set_client_version(value.get<std::string>());
      else if (key == "displaySettings")
        fill_display(value, *out.mutable_display_settings());
      else if (key == "touchEnabled")
        out.set_touch_enabled(value.get<bool>());
      else if (key == "managedEnvironment")
        out.set_managed_environment(value.get<bool>());
      else if (key == "clientType")
        out.set_client_type(static_cast<event::log::v1::ClientType>(value.get<int>()));
      else if (key == "userAgent")
        out.set_user_agent(value.get<std::string>());
      else if (key == "location")
        fill_location(value, *out.mutable_location());
      else if (key == "index")
        out.set_index(int64_of(value));
      else
        return false;
    }
    // Keys missing from the line leave their fields in `out` as they were, which is why the
    // callers pass a fresh message for each line.
    return true;
  } catch (const std::exception&) {
    // Fields set before the failure stay set, so after false the content of `out` must not be
    // used.
    return false;
  }
}

// Splits the seconds into UTC calendar fields and appends the nanoseconds as nine digits. For
// entry 1 the time of day comes out as 07:08:10.001000000, its 1,000,000 nanoseconds being one
// millisecond.
std::string timestamp_text(const google::protobuf::Timestamp& t) {
  const std::time_t seconds = t.seconds();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Without the zero
  // padding of the fraction, 1,000,000 ns would read as a tenth of a second.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, t.nanos());
}

// An entry into a line through nlohmann's DOM, keys and conversions as the strict writer has them.
std::string nlohmann_write(const ClientLogEntry& e) {
  // Starts as null and becomes an object with the first key assigned. Its keys are kept sorted, so
  // the order of the assignments below does not show in the line.
  nlohmann::json d;
  d["sessionId"] = e.session_id();
  // 64-bit integers go out as strings, since a JSON reader that holds numbers as doubles loses
  // exactness above 2^53. int64_of reads them back.
  d["examId"] = std::to_string(e.exam_id());
  d["studentId"] = std::to_string(e.student_id());
  // Written even though make_entries never sets it: there is no test for defaults here, so every
  // line carries every key.
  d["exitCode"] = static_cast<int>(e.exit_code());
  d["event"] = static_cast<int>(e.event());
  d["message"] = e.message();
  d["timestamp"] = timestamp_text(e.timestamp());
  d["osVersion"] = e.os_version();
  d["clientVersion"] = e.client_version();
  const auto& s = e.display_settings();
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  d["displaySettings"] = {{"resolutionWidth", std::to_string(s.resolution_width())},
                          {"resolutionHeight", std::to_string(s.resolution_height())},
                          {"pixelRatio", s.pixel_ratio()},
                          {"colorDepth", std::to_string(s.color_depth())},
                          {"count", std::to_string(s.count())}};
  d["touchEnabled"] = e.touch_enabled();
  d["managedEnvironment"] = e.managed_environment();
  d["clientType"] = static_cast<int>(e.client_type());
  d["userAgent"] = e.user_agent();
  const auto& l = e.location();
  d["location"] = {{"country", l.country()},
                   {"region", l.region()},
                   {"city", l.city()},
                   {"cityLat", l.city_lat()},
                   {"cityLong", l.city_long()}};
  d["index"] = std::to_string(e.index());
  // dump throws if a string is not valid UTF-8, and nothing here catches that.
  return d.dump();
}

// ---- timing ---------------------------------------------------------------------------------

// Runs `ours` and `theirs` in turns and prints both medians and their ratio.
template <class Ours, class Theirs>
void compare(std::string_view label, Ours ours, Theirs theirs) {
  std::vector<double> a, b;
  // Takes the work by reference, so that no copying of the callable falls into the measured time.
  // The steady clock does not jump when the system time is set.
  const auto time = [](auto& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // Alternating spreads slow changes of the machine, such as its clock speed, over both sides
  // instead of charging them to the one that runs later.
  for (int round = 0; round < kRounds; ++round) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
  }
  // Only the middle element has to be in its sorted place, so a partial sort will do. It reorders
  // the vector, after which the order of the rounds is lost. A single disturbed round hardly moves
  // a median, unlike a mean.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double ours_ms = median(a), theirs_ms = median(b);
  // The two ratios are reciprocal: 50 ms against 200 ms prints 0.25 and 4.00x faster.
  fmt::print(
      "{}: ours {:.1f} ms, nlohmann {:.1f} ms (medians of {} rounds, A B A B): ours / nlohmann {:.2f}, "
      "{:.2f}x faster\n",
      label, ours_ms, theirs_ms, kRounds, ours_ms / theirs_ms, theirs_ms / ours_ms);
  std::fflush(stdout);
}

}  // namespace

// Prepares the entries and their lines untimed, checks that both sides agree, and only then
// measures reading and writing.
int main() {
  const std::vector<ClientLogEntry> entries = make_entries();
  std::vector<std::string> lines;
  lines.reserve(kLines);
  std::size_t total = 0;
  for (const auto& e : entries) {
    // The strict writer makes the lines for both readers, so they parse identical text. A failed
    // write makes value() throw and ends the program.
    lines.push_back(vk::protocol::to_json(e).value());
    total += lines.back().size();
  }
  fmt::print("{} lines, {} bytes each on average\n", kLines, total / kLines);

  // Both sides must make the same entries of the same lines.
  for (std::size_t i = 0; i < 3; ++i) {
    // Three lines cover both event kinds: index 0 has CLIENT_INFO, 1 and 2 have LOCKDOWN_EXECUTE.
    vk::protocol::StreamClientLogRequest request;
    ClientLogEntry theirs;
    // Compares serialised bytes, so a difference in any field that is written counts. The short
    // circuit keeps the order: contents are compared only after both reads succeeded. Last, the
    // line nlohmann writes is read back by the strict reader, which checks the writers against
    // each other.
    if (!vk::protocol::read_text(lines[i], *request.mutable_entry()) || !nlohmann_read(lines[i], theirs) ||
        request.entry().SerializeAsString() != entries[i].SerializeAsString() ||
        theirs.SerializeAsString() != entries[i].SerializeAsString() ||
        vk::protocol::parse_json<ClientLogEntry>(nlohmann_write(entries[i]))->SerializeAsString() !=
            entries[i].SerializeAsString()) {
      fmt::print(stderr, "the two sides disagree on line {}: {}\n", i, lines[i]);
      // Stops before any timing, since times of two sides doing different work could not be
      // compared.
      return 1;
    }
  }

  // Collects something from every result, so that the optimiser cannot drop the measured work as
  // unused.
  std::size_t sink = 0;
  compare(
      "strict read, 100k log lines",
      [&] {
        for (const auto& line : lines) {
          // A new request for each line keeps fields from carrying over, and puts the cost of
          // building and freeing the message on both sides alike.
          vk::protocol::StreamClientLogRequest request;
          // With every line read, a round adds 0 + 1 + ... + 99,999 = 4,999,950,000, more than 32
          // bits hold.
          if (vk::protocol::read_text(line, *request.mutable_entry()))
            sink += static_cast<std::size_t>(request.entry().index());
        }
      },
      [&] {
        // Fills the same kind of target as the strict side, so the difference lies in the parsing
        // and the DOM.
        for (const auto& line : lines) {
          vk::protocol::StreamClientLogRequest request;
          if (nlohmann_read(line, *request.mutable_entry())) sink += static_cast<std::size_t>(request.entry().index());
        }
      });
  compare(
      "strict write, 100k log lines",
      [&] {
        // Each string is dropped once its size is added, so allocating and freeing it is part of
        // the time, as on the other side.
        for (const auto& e : entries) sink += vk::protocol::to_json(e)->size();
      },
      [&] {
        for (const auto& e : entries) sink += nlohmann_write(e).size();
      });
  // Using the sum in the exit code makes it observable; zero would mean that no work left a
  // result.
  return sink == 0 ? 1 : 0;
}
