// Strict reading and writing of 100,000 event-log lines (ClientLogEntry), each compared with
// nlohmann-json doing the same: reading a line into a fresh record against parsing it into a DOM,
// writing a record into a new text against dumping the DOM of the same line. Prints each ratio on
// its own line. The two sides of each pair alternate round by round; each round is all the lines,
// and the medians and their ratio are printed.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_ratios/interleaved.h"
#include "protocol-client/json_codec.h"
#include "protocol-client/messages.h"

namespace {

using vk::protocol::ClientLogEntry;

constexpr int kLines = 100'000;

std::vector<ClientLogEntry> make_entries() {
  std::vector<ClientLogEntry> entries(kLines);
  for (int i = 0; i < kLines; ++i) {
    ClientLogEntry& e = entries[static_cast<std::size_t>(i)];
    e.set_session_id("8a6f0c1e-4d2b-4c55-9a3e-2f1d7b9c0e41");
    e.set_exam_id(1'000'000 + i % 97);
    e.set_student_id(55'000'123);
    e.set_event(i % 3 == 0 ? event::log::v1::CLIENT_EVENT_CLIENT_INFO : event::log::v1::CLIENT_EVENT_LOCKDOWN_EXECUTE);
    e.set_message(fmt::format("Operation {} started \"ok\" after {} ms", i, i % 1000));
    e.mutable_timestamp()->set_seconds(1'714'979'289 + i);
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
    e.set_index(i);
  }
  return entries;
}

const std::vector<ClientLogEntry>& entries() {
  static const std::vector<ClientLogEntry> all = make_entries();
  return all;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kLines);
    for (const auto& e : entries()) out.push_back(vk::protocol::to_json(e).value());
    return out;
  }();
  return all;
}

const std::vector<nlohmann::json>& documents() {
  static const std::vector<nlohmann::json> all = [] {
    std::vector<nlohmann::json> out;
    out.reserve(kLines);
    for (const auto& line : lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }();
  return all;
}

// Each record into a new text, as the event-log writer makes each line.
void strict_write() {
  for (const auto& e : entries()) benchmark::DoNotOptimize(vk::protocol::to_json(e));
}

void nlohmann_dump() {
  for (const auto& document : documents()) benchmark::DoNotOptimize(document.dump());
}

// Each line into a fresh record, as the log upload reads the event-log file.
void strict_read() {
  for (const auto& line : lines()) benchmark::DoNotOptimize(vk::protocol::parse_json<ClientLogEntry>(line));
}

void nlohmann_parse() {
  for (const auto& line : lines()) benchmark::DoNotOptimize(nlohmann::json::parse(line));
}

}  // namespace

int main() {
  fmt::print("{} lines, {} bytes each on average\n", kLines, [] {
    std::size_t total = 0;
    for (const auto& line : lines()) total += line.size();
    return total / lines().size();
  }());
  documents();  // built before any timing starts, like the records and lines
  const bool ok = vk::bench::compare("strict read of every line / nlohmann parse", strict_read, nlohmann_parse, 11) &&
                  vk::bench::compare("strict write of every record / nlohmann dump", strict_write, nlohmann_dump, 11);
  return ok ? 0 : 1;
}
