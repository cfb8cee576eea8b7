// Strict reading and writing of 100,000 event-log lines (ClientLogEntry), beside nlohmann-json
// parsing the same text into its DOM; prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

void strict_write(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (const auto& e : entries()) {
      out.clear();
      vk::json::Writer writer(out);
      benchmark::DoNotOptimize(vk::protocol::write_json(e, writer));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void strict_read(benchmark::State& state) {
  ClientLogEntry entry;
  for (auto _ : state) {
    for (const auto& line : lines()) {
      vk::json::Reader reader(line);
      benchmark::DoNotOptimize(vk::protocol::read_json(reader, entry));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(strict_write)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_read)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's real time per iteration, to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const double nlohmann = times_["nlohmann_parse"];
    for (const char* name : {"strict_read", "strict_write"}) {
      if (times_.contains(name) && nlohmann > 0) {
        fmt::print("{} / nlohmann_parse: {:.2f} ({} {:.2f}x the speed of the DOM parse)\n", name, times_[name] / nlohmann,
                   name, nlohmann / times_[name]);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fmt::print("{} lines, {} bytes each on average\n", kLines, [] {
    std::size_t total = 0;
    for (const auto& line : lines()) total += line.size();
    return total / lines().size();
  }());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
