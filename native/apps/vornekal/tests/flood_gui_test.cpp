// Floods of what reaches the running application, in the real application under a virtual X
// server showing the frontend's end-to-end build: reports to the notification socket of
// operations the application never announced, from its own process (the socket refuses any
// other), reach the page as no start and no lockdown error, and a flood of launches handed over
// through the single-instance guard, as any program running as the student can hand them over,
// reaches it as a few events, one for each launch the page has taken, the newest launch last.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_frontend.h"
#include "macos-standin/privacy.h"
#include "outside_floods.h"
#include "page_driver.h"

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr auto kDeadline = 60s;

// Counts, in the page, the events of each of `names` that reach it.
constexpr const char* kCountEvents = R"js(
  globalThis.__vkHeard = {};
  for (const name of ARGS)
    await __VK_BRIDGE__.listen(name, () => (globalThis.__vkHeard[name] = (globalThis.__vkHeard[name] ?? 0) + 1));
  return 'listening';
)js";

class Flood : public testing::E2eFrontendTest {
 protected:
  Flood() : E2eFrontendTest("vk-flood") {}
};

TEST_F(Flood, ForgedReportsAndAFloodOfLaunchesReachThePageAsAFewEvents) {
  // A permitted machine: no overlay covers the page.
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::accessibility, true));
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  constexpr int kReports = 5'000;
  constexpr int kLaunches = 3'000;
  // A stop reported while no lockdown is tracked may end one that the executor held: that event is
  // not counted.
  const std::vector<std::string> events = {"critical_lockdown_error", "action_required_error", "abort",
                                           "lockdown_started", "deep-link://new-url"};
  run_application<testing::PageDriver>(
      Json::object(), [](std::shared_ptr<shell::App> app) { return testing::PageDriver(std::move(app), kDeadline); },
      [](testing::PageDriver&) {},
      [&](testing::PageDriver& driver) {
        ASSERT_TRUE(driver.shows("button('Log in')"));
        ASSERT_EQ(driver.run("app://", fmt::format("const ARGS = {};", Json(events).dump()) + kCountEvents),
                  "\"listening\"");
        const auto heard = [&] { return Json::parse(driver.run("app://", "return globalThis.__vkHeard;")); };

        ASSERT_TRUE(testing::send_forged_reports(kReports, 4, 1000)) << "a report was not answered";
        // The page has handled every event sent before this call: the calls take the same way.
        EXPECT_EQ(heard(), Json::object()) << "no forged report may reach the page";

        // The links switch the page's language between English and Swedish; only the newest
        // launch's is Finnish.
        std::vector<std::string> links;
        for (int n = 1; n < kLaunches; ++n)
          links.push_back(n % 2 ? "vornekal://open?language=sv" : "vornekal://open?language=en");
        links.push_back("vornekal://open?language=fi");
        ASSERT_TRUE(testing::hand_over_launches(*driver.app(), links)) << "a launch was not handed over";
        EXPECT_TRUE(driver.shows("button('Kirjaudu sisään')")) << "the page did not end on the newest launch";
        const auto launches = heard().value("deep-link://new-url", 0);
        EXPECT_GE(launches, 1);
        // One event for each launch the page took, which it does once it has handled the one
        // before: far fewer than the launches.
        EXPECT_LE(launches, kLaunches / 10);
        EXPECT_EQ(heard().size(), 1u) << heard().dump();
      });
}

}  // namespace
}  // namespace vk::app
