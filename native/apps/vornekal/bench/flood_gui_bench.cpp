// How long a flood stalls the exam page, under a virtual X server: the real application on the
// demo exam's first question, with a probe in its page that runs a timer every 10 ms and calls a
// native command over and over, and keeps the longest gap of each. Two floods, one after the
// other: 50,000 reports to the notification socket "lockdown_notify_ipc" from 8 connections of the
// application's own process at once, the only process the socket serves (starts, stops, failures
// and actions required of operations never announced, with 1 KB texts, and aborts), then 3,000
// launches handed over through the single-instance guard's socket, as any program running as the
// student can hand them over, each
// with a link that switches the page's language. After each flood the bench waits until the page
// has handled what reached it, and prints the longest stalls, how many lockdown and launch events
// reached the page, and, for the launches, whether the page shows the newest launch's language;
// the goal is a longest stall under a second. Nothing leaves the machine: the backend and the
// diagnostics' resolver refuse at once.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "granted_app.h"
#include "bench_ratios/interleaved.h"
#include "outside_floods.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 120s;  // only against a hang
constexpr int kReports = 50'000;
constexpr int kConnections = 8;
constexpr int kLaunches = 3'000;
constexpr double kGoalMs = 1000;

// The page's probe: a 10 ms timer and native calls one after another, each keeping its longest
// gap, and counts of the events that reached the page. `reset` starts a measurement afresh.
constexpr const char* kProbe = R"js(
  const probe = (globalThis.__vkStall ??= { events: {} });
  if (!probe.started) {
    probe.started = true;
    probe.last = performance.now();
    setInterval(() => {
      const now = performance.now();
      probe.timer = Math.max(probe.timer, now - probe.last);
      probe.last = now;
    }, 10);
    (async () => {
      for (;;) {
        const begun = performance.now();
        await __VK_BRIDGE__.invoke('plugin:app|version', {});
        probe.call = Math.max(probe.call, performance.now() - begun);
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    })();
    for (const name of ['critical_lockdown_error', 'action_required_error', 'abort', 'lockdown_started',
                        'lockdown_stopped', 'deep-link://new-url'])
      await __VK_BRIDGE__.listen(name, () => (probe.events[name] = (probe.events[name] ?? 0) + 1));
  }
  probe.timer = 0;
  probe.call = 0;
  probe.last = performance.now();
  probe.events = {};
  return 'ok';
)js";

constexpr const char* kReading = R"js(
  const probe = globalThis.__vkStall;
  const events = Object.values(probe.events).reduce((sum, n) => sum + n, 0);
  // The language by the top bar's hand-in button.
  const shown = { en: 'Hand in exam', sv: 'Lämna in provet', fi: 'Palauta koe' };
  const language = Object.keys(shown).find((code) => document.body.innerText.includes(shown[code])) ?? 'none';
  return [Math.round(Math.max(probe.timer, performance.now() - probe.last)), Math.round(probe.call), events, language];
)js";

struct Reading {
  double timer_ms = 0;
  double call_ms = 0;
  int events = 0;
  std::string language;
  friend bool operator==(const Reading&, const Reading&) = default;
};

std::optional<Reading> read(vk::app::testing::PageDriver& driver) {
  const auto answer = driver.run("app://", kReading);
  if (!answer.starts_with("[")) return std::nullopt;
  const auto values = vk::shell::Json::parse(answer);
  return Reading{values[0].get<double>(), values[1].get<double>(), values[2].get<int>(), values[3].get<std::string>()};
}

// What the page shows once it has handled what reached it: the same reading twice, 2 s apart.
std::optional<Reading> settled(vk::app::testing::PageDriver& driver) {
  std::optional<Reading> before = read(driver);
  const auto end = Clock::now() + kDeadline;
  while (before && Clock::now() < end) {
    std::this_thread::sleep_for(2s);
    const auto now = read(driver);
    if (!now) return std::nullopt;
    if (now->events == before->events && now->language == before->language) return now;
    before = now;
  }
  return std::nullopt;
}

void print(std::string_view flood, const Reading& reading) {
  const double longest = std::max(reading.timer_ms, reading.call_ms);
  fmt::print(
      "{}: longest stall of the page's 10 ms timer {:.0f} ms, of its native calls {:.0f} ms; {} lockdown and launch "
      "events reached the page (goal: longest stall under {:.0f} ms: {})\n",
      flood, reading.timer_ms, reading.call_ms, reading.events, kGoalMs, longest < kGoalMs ? "met" : "missed");
}

// Opens the demo exam's first question, puts the probe in and runs both floods; false on a
// failure, said on stderr.
bool run_bench(vk::app::testing::PageDriver& driver) {
  if (!driver.bridge_loaded()) {
    fmt::print(stderr, "the application's page did not load\n");
    return false;
  }
  if (!driver.app()->webview("main")->navigate("app://localhost/demo") ||
      !driver.shows("location.pathname === '/demo' && button('Go to first question')") ||
      !driver.click("Go to first question") || !driver.shows("document.querySelector('.answer-editor')?.editor")) {
    fmt::print(stderr, "the application did not open the demo exam's first question\n");
    return false;
  }
  fmt::print("load average at the start: {}\n", vk::bench::load_average());

  if (driver.page(kProbe) != "\"ok\"") {
    fmt::print(stderr, "the probe did not start in the page\n");
    return false;
  }
  if (!vk::app::testing::send_forged_reports(kReports, kConnections, 1000)) {
    fmt::print(stderr, "a report was not answered\n");
    return false;
  }
  const auto reports = settled(driver);
  if (!reports) {
    fmt::print(stderr, "the page did not settle after the reports\n");
    return false;
  }
  print(fmt::format("{} forged reports", kReports), *reports);

  if (driver.page(kProbe) != "\"ok\"") return false;
  // The links switch the page's language between English and Swedish; only the newest launch's is
  // Finnish.
  std::vector<std::string> links;
  for (int n = 1; n < kLaunches; ++n)
    links.push_back(n % 2 ? "vornekal://open?language=sv" : "vornekal://open?language=en");
  links.push_back("vornekal://open?language=fi");
  if (!vk::app::testing::hand_over_launches(*driver.app(), links)) {
    fmt::print(stderr, "a launch was not handed over\n");
    return false;
  }
  const auto launches = settled(driver);
  if (!launches) {
    fmt::print(stderr, "the page did not settle after the launches\n");
    return false;
  }
  print(fmt::format("{} launches", kLaunches), *launches);
  fmt::print("the page's language after the launches: {} (the newest launch's: fi)\n", launches->language);
  fmt::print("load average at the end: {}\n", vk::bench::load_average());
  return launches->language == "fi";
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The application as a student's machine runs it; root under a bare X server, as the GUI tests
  // run.
  ::setenv("APP_ENV", "prod", 1);
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  return vk::app::testing::run_granted_app("vk-flood-bench", "", kDeadline, run_bench) ? 0 : 1;
}
