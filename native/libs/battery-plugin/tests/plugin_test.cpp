/*
 * Tests the battery plugin end to end: a temporary folder plays the system's power supplies, a
 * headless application runs the plugin, and a page records the events it receives. Time moves only
 * when a test advances the manual clock, so a tick of 60 s costs no real waiting. The tests
 * synchronise on the number of sleeping monitors before they advance the clock or count events;
 * without that, a monitor still at work could be missed.
 */
#include "battery-plugin/plugin.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "tracing/debug.h"
#include "tracing/testing.h"

namespace vk::battery_plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_errors::InfoError;
using Kind = app_errors::Info::Kind;
using shell::Json;
using Attributes = std::map<std::string, std::string>;

// A power-supply class folder, removed afterwards.
class PowerSupply {
 public:
  PowerSupply() {
    // The process id keeps parallel test processes apart, and the counter keeps folders within one
    // process apart.
    static std::atomic<int> counter;
    root_ = fs::temp_directory_path() / ("vk-battery-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~PowerSupply() { fs::remove_all(root_); }

  // Creates a battery or updates an existing one. Only the named attributes are rewritten; files
  // from an earlier call stay, so a removed attribute has to be deleted by hand.
  void battery(const std::string& name, const Attributes& attributes) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "type") << "Battery\n";
    for (const auto& [key, value] : attributes) std::ofstream(root_ / name / key) << value << "\n";
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The plugin on the headless back end with a manual clock, one page in window "main" that
// listens for "battery_level", and the events as that page received them. One runtime thread,
// so a replaced monitor has seen its closed channel before its successor runs.
class Harness {
 public:
  explicit Harness(const fs::path& root) {
    auto built = shell::Builder()
                     .plugin(init({.roots = {.power_supply = root}, .clock = &clock_}))
                     .worker_threads(1)
                     .build(backend_);
    // The lines below need the application, so a failed build throws and ends the test instead of
    // only recording a failure.
    if (!built) throw std::runtime_error(built.error().message());
    app_ = *built;
    EXPECT_TRUE(app_->start());
    auto window = app_->create_window({.label = "main", .title = "Test", .inner_size = {800, 600}});
    (void)(*window)->add_child({.label = "main", .url = shell::WebviewUrl::app("index.html")}, {}, {800, 600});
    backend_->pump();
    page_ = backend_->headless_webview("main");
    // The page must listen before any monitor starts, or the report sent at once would not reach
    // it.
    EXPECT_TRUE(call("plugin:event|listen", Json{{"event", kBatteryLevelEvent}, {"handler", 1}}).starts_with("ok"));
  }

  // Ends the application while the clock its tasks wait on still exists.
  ~Harness() { app_->shutdown(); }

  // Runs a command from the page and folds the outcome into one string to compare: "ok: " with the
  // JSON result, "error: " with the error text, or "no answer". A command without a result gives
  // "ok: null".
  std::string call(const std::string& command, Json args = Json::object()) {
    const auto answer = backend_->wait(backend_->invoke("main", command, std::move(args)));
    if (!answer) return "no answer";
    return *answer ? "ok: " + (*answer)->dump() : "error: " + answer->error();
  }
  std::string battery(const std::string& command) { return call("plugin:battery|" + command); }

  // The payloads the page has received, as their JSON text.
  std::vector<std::string> events() {
    // Pumping first delivers what is already queued, so that a count taken here includes it.
    backend_->pump();
    std::vector<std::string> out;
    for (const auto& message : page_->delivered()) {
      if (const auto* event = std::get_if<shell::EventMessage>(&message)) out.push_back(event->payload.dump());
    }
    return out;
  }
  // Event number `index` (from 0), waiting for it.
  std::string event(std::size_t index) {
    if (!backend_->pump_until([&] { return page_->delivered().size() > index; })) {
      ADD_FAILURE() << "no battery_level event number " << index;
      return {};
    }
    return events()[index];
  }

  // Waits until exactly `count` monitors wait for their next tick.
  void wait_for_sleepers(std::size_t count) {
    // The monitors run on another thread, so this polls in real time. After 30 s it records a
    // failure and returns, which keeps a broken monitor from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (clock_.sleepers() != count) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited for " << count << " monitors to wait for a tick, found " << clock_.sleepers();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Lets 60 s pass once the running monitor waits for its tick.
  void next_minute() {
    // The monitor must already be waiting: time advanced while it is still reporting would not be
    // measured against its next wait.
    wait_for_sleepers(1);
    clock_.advance(60s);
  }

  // Declared first and therefore destroyed last, since the plugin holds a pointer to it.
  runtime::ManualClock clock_;
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
  std::shared_ptr<shell::HeadlessWebview> page_;
};

// True when the warning that ends a monitor was captured with exactly this error text.
bool logged_end(const tracing::testing::ScopedCapture& capture, const std::string& error) {
  const auto events = capture.events();
  return std::ranges::any_of(events, [&](const auto& event) {
    return event.level == tracing::Level::warn && event.message == "battery monitoring ended" &&
           event.field("error") == error;
  });
}

// The first two kinds are built without a cause and print as bare names; only BatteryLevelError
// carries a text.
TEST(InfoError, TextsAndDebugForms) {
  const struct {
    InfoError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {Kind::InvalidOsVersion, "Invalid OS version", "InvalidOsVersion"},
      {Kind::InvalidOsType, "Invalid OS type", "InvalidOsType"},
      {{Kind::BatteryLevelError, "No batteries found"},
       "Cannot get battery level: No batteries found",
       R"(BatteryLevelError("No batteries found"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(c.error), c.debug);
  }
}

// Covers integral, fractional, non-finite and absent values. The expected text has "charging"
// before "level", although to_json sets them the other way round.
TEST(BatteryStatus, JsonForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  const struct {
    BatteryStatus status;
    const char* json;
  } cases[] = {
      {{0.5F * 100.0F, false}, R"({"charging":false,"level":50.0})"},
      {{87.0F, true}, R"({"charging":true,"level":87.0})"},
      {{0.57000004F * 100.0F, true}, R"({"charging":true,"level":57.000004})"},
      {{0.1F * 100.0F, false}, R"({"charging":false,"level":10.0})"},
      {{0.333F * 100.0F, false}, R"({"charging":false,"level":33.3})"},
      {{nan, false}, R"({"charging":false,"level":null})"},
      {{infinity, false}, R"({"charging":false,"level":null})"},
      {{}, R"({"charging":null,"level":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.status).dump(), c.json);
}

TEST(BatteryPlugin, AReaderThatCannotBeMadeStopsTheApplication) {
  PowerSupply supply;
  // A regular file in place of the folder makes the reader's creation fail, so the failure already
  // appears in build, before any start.
  const fs::path file = supply.root() / "file";
  std::ofstream(file) << "x";
  auto built = shell::Builder()
                   .plugin(init({.roots = {.power_supply = file}}))
                   .build(std::make_shared<shell::HeadlessBackend>());
  ASSERT_FALSE(built);
  // The text is built in layers: the shell's prefix, the plugin's name, the prefix of
  // BatteryLevelError and the reader's own reason.
  EXPECT_EQ(built.error().message(),
            "plugin setup failed: battery: Cannot get battery level: " + file.string() + " is not a folder");
}

// In the last case BAT0 has a status but no charge level. It still counts as a battery, although
// get_state would fail on it.
TEST(BatteryPlugin, HasBatteryLooksAtTheFirstListedEntryOnly) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Attributes>> batteries;
    const char* answer;
  } cases[] = {
      {"no battery", {}, "ok: false"},
      {"a battery", {{"BAT0", {{"capacity", "80"}}}}, "ok: true"},
      {"an unreadable first battery", {{"BAT0", {{"status", "Full"}}}, {"BAT1", {{"capacity", "80"}}}}, "ok: true"},
  };
  for (const auto& c : cases) {
    PowerSupply supply;
    for (const auto& [name, attributes] : c.batteries) supply.battery(name, attributes);
    Harness harness(supply.root());
    EXPECT_EQ(harness.battery("has_battery"), c.answer) << c.name;
    // Asking for a battery must not start monitoring or send an event.
    EXPECT_EQ(harness.events().size(), 0U) << c.name;
  }
}

TEST(BatteryPlugin, HasBatteryFailsWhenTheBatteriesCannotBeListed) {
  PowerSupply supply;
  const fs::path root = supply.root() / "class";
  fs::create_directories(root);
  // The folder has to exist while the plugin is set up; it is replaced by a file afterwards, so
  // that creation succeeds and only the later listing fails.
  Harness harness(root);
  fs::remove(root);
  std::ofstream(root) << "x";
  EXPECT_EQ(harness.battery("has_battery"),
            "error: Cannot get battery level: cannot list " + root.string() + ": Not a directory");
}

// The page receives the level as the shortest text of the float, with a fraction when integral.
TEST(BatteryPlugin, TheFirstReportFollowsTheStartAtOnce) {
  const struct {
    Attributes battery;
    const char* event;
  } cases[] = {
      {{{"energy_now", "57000004"}, {"energy_full", "100000000"}, {"status", "Charging"}},
       R"({"charging":true,"level":57.000004})"},
      {{{"capacity", "50"}, {"status", "Full"}}, R"({"charging":false,"level":50.0})"},
      {{{"energy_now", "0"}, {"energy_full", "0"}, {"status", "Discharging"}}, R"({"charging":false,"level":null})"},
  };
  for (const auto& c : cases) {
    PowerSupply supply;
    supply.battery("BAT0", c.battery);
    Harness harness(supply.root());
    EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
    EXPECT_EQ(harness.event(0), c.event);
  }
}

// Follows one monitor through its first report, a tick with changed values, and a stop.
TEST(BatteryPlugin, ReportsEveryMinuteUntilStopped) {
  PowerSupply supply;
  supply.battery("BAT0", {{"capacity", "50"}, {"status", "Discharging"}});
  Harness harness(supply.root());
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  EXPECT_EQ(harness.event(0), R"({"charging":false,"level":50.0})");

  // The new values are written before the clock moves, so the next tick has to read the battery
  // again to report 49.
  supply.battery("BAT0", {{"capacity", "49"}, {"status", "Charging"}});
  harness.next_minute();
  EXPECT_EQ(harness.event(1), R"({"charging":true,"level":49.0})");

  harness.wait_for_sleepers(1);
  EXPECT_EQ(harness.battery("stop_battery_monitoring"), "ok: null");
  // The count falls to 0 without any advance of the clock, which shows that the stop message wakes
  // the waiting task.
  harness.wait_for_sleepers(0);
  // Two further periods pass and the count must stay at 2. The second stop finds no stored sender
  // and does nothing.
  harness.clock_.advance(120s);
  EXPECT_EQ(harness.battery("stop_battery_monitoring"), "ok: null");
  EXPECT_EQ(harness.events().size(), 2U);
}

TEST(BatteryPlugin, StopWithoutAStartChangesNothing) {
  PowerSupply supply;
  supply.battery("BAT0", {{"capacity", "50"}});
  Harness harness(supply.root());
  EXPECT_EQ(harness.battery("stop_battery_monitoring"), "ok: null");
  EXPECT_EQ(harness.battery("stop_battery_monitoring"), "ok: null");
  EXPECT_EQ(harness.events().size(), 0U);
}

// Each start reports at once, so two starts give two events. One minute later a single monitor
// adds one more, 3 in all; if the first were still running there would be a fourth.
TEST(BatteryPlugin, ASecondStartReplacesTheRunningMonitor) {
  PowerSupply supply;
  supply.battery("BAT0", {{"capacity", "50"}});
  Harness harness(supply.root());
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  harness.event(0);
  harness.wait_for_sleepers(1);
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  harness.event(1);

  harness.next_minute();
  harness.event(2);
  harness.wait_for_sleepers(1);
  EXPECT_EQ(harness.events().size(), 3U);
}

// The very first read fails, so the start itself still answers ok and the failure is visible only
// in the log.
TEST(BatteryPlugin, AFailedReadEndsTheMonitorWithAWarning) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Attributes>> batteries;
    const char* error;
  } cases[] = {
      {"no battery", {}, "Cannot get battery level: No batteries found"},
      {"an unreadable first battery",
       {{"BAT0", {{"status", "Full"}}}, {"BAT1", {{"capacity", "80"}}}},
       "Cannot get battery level: BAT0: no readable charge level"},
  };
  for (const auto& c : cases) {
    // Declared before the harness so that it still captures while the application shuts down.
    tracing::testing::ScopedCapture capture;
    PowerSupply supply;
    for (const auto& [name, attributes] : c.batteries) supply.battery(name, attributes);
    Harness harness(supply.root());
    EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null") << c.name;
    EXPECT_TRUE(harness.backend_->pump_until([&] { return logged_end(capture, c.error); })) << c.name;
    // The ended task waits for nothing, so a further minute brings no retry. The stop command
    // still succeeds, although the task has already gone.
    harness.wait_for_sleepers(0);
    harness.clock_.advance(60s);
    EXPECT_EQ(harness.battery("stop_battery_monitoring"), "ok: null") << c.name;
    EXPECT_EQ(harness.events().size(), 0U) << c.name;
  }
}

// A read can also fail after good reports: here the charge level disappears between two ticks.
TEST(BatteryPlugin, ABatteryThatBecomesUnreadableEndsTheMonitor) {
  tracing::testing::ScopedCapture capture;
  PowerSupply supply;
  supply.battery("BAT0", {{"capacity", "50"}});
  Harness harness(supply.root());
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  harness.event(0);
  fs::remove(supply.root() / "BAT0" / "capacity");
  harness.next_minute();
  EXPECT_TRUE(harness.backend_->pump_until(
      [&] { return logged_end(capture, "Cannot get battery level: BAT0: no readable charge level"); }));
  harness.wait_for_sleepers(0);

  // A new start begins again with a report at once.
  supply.battery("BAT0", {{"capacity", "40"}});
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  // No status file was ever written for this battery, so it is reported as not charging. The index
  // is 1 because the failed tick sent no event.
  EXPECT_EQ(harness.event(1), R"({"charging":false,"level":40.0})");
}

TEST(BatteryPlugin, TheApplicationsExitStopsTheMonitor) {
  PowerSupply supply;
  supply.battery("BAT0", {{"capacity", "50"}});
  Harness harness(supply.root());
  EXPECT_EQ(harness.battery("start_battery_monitoring"), "ok: null");
  harness.event(0);
  harness.wait_for_sleepers(1);
  // The exit is requested first, and run then handles it on this thread and returns its code. The
  // exit hook stops the monitor on the way, without a stop command from the page.
  harness.app_->exit(0);
  EXPECT_EQ(harness.app_->run(), 0);
  harness.wait_for_sleepers(0);
  harness.clock_.advance(60s);
  // Only the report from the start remains; the minute that passed after the exit added none.
  EXPECT_EQ(harness.events().size(), 1U);
}

}  // namespace
}  // namespace vk::battery_plugin
