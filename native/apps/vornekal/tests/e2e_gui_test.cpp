// End to end: the real application under a virtual X server, showing the frontend's end-to-end
// build, against the fake assignment service run as a process of its own (gRPC-Web for the page,
// gRPC over TLS for the native side, which trusts it through the test-only extra authority), with
// the stand-in lockdown and USB disks from a fixture root. Each test starts the application once
// and takes one exam through as a student would, driving the page from a thread of its own;
// screenshots of the main steps land in the test output directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_fixture.h"
#include "disk_fixture.h"
#include "grpc-client/channel.h"
#include "gtk_probe.h"
#include "macos-standin/assessment.h"
#include "macos-standin/tools.h"
#include "page_driver.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace vk::app::testing {
// The frontend's end-to-end build, embedded into this test only.
const context::AssetTable& e2e_assets() noexcept;
}  // namespace vk::app::testing

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;

// Generous: a loaded machine runs WebKit, the frontend and Node side by side.
constexpr auto kDeadline = 60s;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake assignment service (web/exam-web/tests/e2e-backend.ts) in a process of its own,
// answering from a table given at start and recording every call in a file this side reads.
class BackendProcess {
 public:
  BackendProcess(const fs::path& folder, const Json& answers) : folder_(folder) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "answers.json") << answers.dump();
    auto child = runtime::Child::spawn(
        runtime_.executor(), runtime::Command{.argv = {VK_VITE_NODE, "tests/e2e-backend.ts", folder_.string()},
                                              .working_directory = fs::path(VK_EXAM_WEB_DIR),
                                              .inherit_stdio = true});
    if (child) child_.emplace(std::move(*child));
  }

  ~BackendProcess() {
    grpc_client::set_test_trust_anchor({});
    if (!child_) return;
    child_->kill(SIGTERM);
    runtime_.block_on(child_->wait());
  }

  // Waits until it listens, then points the native side at it: the three service addresses and
  // the extra trust anchor, used when the application builds its network manager.
  ::testing::AssertionResult start() {
    if (!child_) return ::testing::AssertionFailure() << "could not start " << VK_VITE_NODE;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!fs::exists(folder_ / "backend.json")) {
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "waited for the fake backend to write its addresses";
      std::this_thread::sleep_for(50ms);
    }
    const Json addresses = Json::parse(read_file(folder_ / "backend.json"));
    web_address_ = addresses.at("webAddress");
    const std::string grpc_address = addresses.at("grpcAddress");
    grpc_client::set_test_trust_anchor(read_file(folder_ / "ca.pem"));
    for (const char* variable : {"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI", "LOCKDOWN_GRPC_SERVER_URI"})
      ::setenv(variable, grpc_address.c_str(), 1);
    grpc_client::reset_static_manager();
    return ::testing::AssertionSuccess();
  }

  const std::string& web_address() const { return web_address_; }

  // Every call so far: [{method, request, authorization}], requests in protobuf's JSON form.
  Json calls() const {
    const std::string text = read_file(folder_ / "calls.json");
    return text.empty() ? Json::array() : Json::parse(text);
  }

  // The requests of `method` so far.
  Json requests(const std::string& method) const {
    Json found = Json::array();
    for (const Json& call : calls())
      if (call.at("method") == method) found.push_back(call.at("request"));
    return found;
  }

 private:
  fs::path folder_;
  runtime::Runtime runtime_{1};
  std::optional<runtime::Child> child_;
  std::string web_address_;
};

// Helpers the steps' scripts use to find what a student sees: buttons and fields by their text,
// elements by test id; typing goes through the editing commands, as a keyboard's input does.
constexpr const char* kPageHelpers = R"js(
  const shown = (element) => !!element && element.getClientRects().length > 0;
  const label = (element) => (element.getAttribute('aria-label') ?? element.textContent ?? '').trim();
  // In the open dialog when there is one: what is behind it cannot be clicked.
  const scope = () => [...document.querySelectorAll('[role=dialog]')].filter(shown).pop() ?? document;
  const button = (name) =>
    [...scope().querySelectorAll('button, [role=button]')].find((b) => shown(b) && label(b) === name);
  const field = (name) => {
    const byLabel = [...document.querySelectorAll('label')].find((l) => l.textContent.replace('*', '').trim() === name);
    const control = byLabel?.htmlFor ? document.getElementById(byLabel.htmlFor) : null;
    return control ?? document.querySelector(`[aria-label="${name}"]`);
  };
  const testId = (id) => document.querySelector(`[data-testid="${id}"]`);
  const hasText = (text) => document.body.innerText.includes(text);
  const type = (element, text) => {
    element.focus();
    document.execCommand('selectAll');
    return document.execCommand('insertText', false, text);
  };
)js";

class E2eDriver : public testing::PageDriver {
 public:
  explicit E2eDriver(std::shared_ptr<shell::App> app, fs::path screenshots)
      : PageDriver(std::move(app), kDeadline), screenshots_(std::move(screenshots)) {}

  // Runs `body` in the main page with the helpers.
  std::string page(const std::string& body) { return run("app://", std::string(kPageHelpers) + body); }

  // Waits until `condition` (a script expression) holds in the main page.
  ::testing::AssertionResult shows(const std::string& condition) {
    if (until("app://", std::string(kPageHelpers) + "return !!(" + condition + ");", "true"))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited for the page to show " << condition;
  }

  // Clicks the shown button named `name` once it is there and enabled.
  ::testing::AssertionResult click(const std::string& name) {
    const std::string quoted = Json(name).dump();
    if (auto ready = shows(fmt::format("button({0}) && !button({0}).disabled", quoted)); !ready) return ready;
    const auto clicked = page(fmt::format("button({}).click(); return true;", quoted));
    if (clicked == "true") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "clicking " << name << " gave " << clicked;
  }

  // Types into the field labelled `name` once it is shown.
  ::testing::AssertionResult fill(const std::string& name, const std::string& text) {
    const std::string quoted = Json(name).dump();
    if (auto ready = shows(fmt::format("shown(field({}))", quoted)); !ready) return ready;
    const auto typed = page(fmt::format("return type(field({}), {});", quoted, Json(text).dump()));
    if (typed == "true") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "typing into " << name << " gave " << typed;
  }

  // Photographs the window once no transition runs (a dialog fades in).
  void screenshot(const std::string& name) {
    EXPECT_TRUE(shows("!document.getAnimations().some((animation) => animation instanceof CSSTransition)"));
    const auto file = screenshots_ / ("e2e_" + name + ".png");
    on_main([file] { testing::take_screenshot(testing::main_window(), file); });
    EXPECT_TRUE(fs::exists(file)) << file;
  }

 private:
  fs::path screenshots_;
};

constexpr const char* kEmail = "ada@school.example";
constexpr const char* kTypedAnswer = "Plants turn light into sugar";

// The assignment service's answers for one student with one online exam of one textual
// question, in protobuf's JSON form.
Json online_answers() {
  const Json user{{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", kEmail}};
  const Json question{{"questionId", "11"}, {"title", "Photosynthesis"}, {"about", "Biology"},
                      {"bodyHtml", "<p>What does photosynthesis do?</p>"}, {"maxScore", 2}};
  return {
      {"StandardLogin",
       {{"user", user}, {"accessToken", "access-1"}, {"refreshToken", "refresh-1"},
        {"accessTokenExpiresAt", "2100-01-01T00:00:00Z"}, {"refreshTokenExpiresAt", "2100-01-01T00:00:00Z"}}},
      {"GetActiveExams",
       {{"activeExams", Json::array({{{"examId", "101"}, {"studentId", "7"}, {"title", "Biology 1"},
                                      {"courseTitle", "Biology"}}})}}},
      {"GetExamDetails",
       {{"examDetails",
         {{"examId", "101"}, {"studentId", "7"}, {"orgId", "3"}, {"title", "Biology 1"},
          {"creatorFullName", "Grace Hopper"}, {"organizationTitle", "North School"}, {"courseTitle", "Biology"},
          {"status", 3}, {"duration", "5400s"}, {"startTime", "2020-01-01T08:00:00Z"}}}}},
      {"CheckDeprecation", {{"isDeprecated", false}}},
      {"StartOnlineExam", {{"confirmedStartTime", "2020-01-01T08:00:00Z"}}},
      {"GetQuestions",
       {{"order", Json::array({{{"questionId", "11"}, {"questionType", 1}}})},
        {"textual", {{"11", {{"questionBase", question}, {"limit", 1}}}}}}},
      {"GetAnswers", {{"textual", {{"11", {{"questionId", "11"}, {"version", 1}}}}}}},
  };
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::enter_private_home("vk-e2e-" + std::to_string(::getpid()));
    const char* output = std::getenv("VK_TEST_OUTPUT_DIR");
    screenshots_ = fs::path(output ? output : ".");
    fs::create_directories(screenshots_);
    tools_.emplace(home_ / "standin");
  }

  void TearDown() override {
    tools_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Builds the application as `run` does, with the end-to-end frontend and the fixture disks,
  // and tells the page where the backend's gRPC-Web side is (none: the page reaches no backend).
  // `drive` runs on a thread of its own while the event loop runs; when it returns and the
  // application has not ended by itself within the deadline, the loop is ended with status 99.
  // Gives the loop's exit status.
  std::expected<int, shell::Error> run_application(const std::string& web_address,
                                                   const std::function<void(E2eDriver&)>& drive) {
    // The student has granted the accessibility permission the lockdown needs.
    macos_standin::grant_accessibility(true);
    runtime::Runtime runtime(2);
    const auto entered = runtime.enter();
    auto app = build({.make_backend = shell::make_gtk_backend,
                      .build_context = [] {
                        auto context = context::build_app_context();
                        context.assets = &testing::e2e_assets();
                        return context;
                      },
                      .lockdown_lite = {.recovery_log_work_factor = 1},
                      .io = {.disks = disks_.reader()}});
    std::atomic<bool> ended = false;
    std::thread driver_thread([&] {
      E2eDriver driver(app, screenshots_);
      const Json hooks = web_address.empty() ? Json::object() : Json{{"backendAddress", web_address}};
      if (driver.until("app://", "return typeof __VK_BRIDGE__;", "\"object\"")) {
        driver.run("app://", fmt::format("globalThis.__VK_TEST_HOOKS__ = {}; return 0;", hooks.dump()));
        drive(driver);
      } else {
        ADD_FAILURE() << "the main page did not load the script bridge";
      }
      if (::testing::Test::HasFailure()) {
        driver.screenshot(std::string("failed_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        app->exit(99);
      } else if (!driver.until([&] { return ended.load(); }, "the application to end")) {
        app->exit(99);
      }
    });
    const auto status = app->run();
    ended = true;
    driver_thread.join();
    return status;
  }

  // The lockdown's command-line tools record their calls here.
  std::vector<std::string> tools_called() const {
    std::vector<std::string> tools;
    for (const auto& call : tools_->calls()) tools.push_back(call.tool);
    return tools;
  }

  fs::path home_;
  fs::path screenshots_;
  io_plugin::testing::Disks disks_;
  std::optional<macos_standin::ToolDriver> tools_;
};

// The demo exam needs no backend and no lockdown: from the login page's tools through the exam
// page and the hand-in to "Exit application", which closes the window and ends the application.
TEST_F(EndToEnd, TakesTheDemoExamToExitApplication) {
  const auto status = run_application("", [](E2eDriver& page) {
    ASSERT_TRUE(page.click("Tools"));
    ASSERT_TRUE(page.click("Tutorial / Demo exam"));
    ASSERT_TRUE(page.shows("hasText('Start Demo exam')"));
    page.screenshot("demo_start");
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/demo' && button('Hand in exam')"));
    page.screenshot("demo_exam");
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('You won\\'t be able to make any changes')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
                           "button('Exit application')"));
    page.screenshot("demo_handed_in");
    ASSERT_TRUE(page.click("Exit application"));
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << "99: the application did not end after \"Exit application\"";
  EXPECT_THAT(tools_called(), ::testing::Not(::testing::Contains("caffeinate"))) << "the demo exam has no lockdown";
}

// An online exam: login, the version check through the native side, the start under the stand-in
// lockdown, a typed textual answer, the hand-in, the lockdown stop and the exit. The answer must
// reach the backend through the native side's own call, with the session's token.
TEST_F(EndToEnd, TakesAnOnlineExamThroughHandInWithTheAnswerSavedByTheNativeSide) {
  BackendProcess backend(home_ / "backend", online_answers());
  ASSERT_TRUE(backend.start());
  const auto status = run_application(backend.web_address(), [&](E2eDriver& page) {
    ASSERT_TRUE(page.fill("E-mail address", kEmail));
    ASSERT_TRUE(page.fill("Password", "secret"));
    page.screenshot("online_login");
    ASSERT_TRUE(page.click("Log in"));
    ASSERT_TRUE(page.shows("testId('user') && hasText('Biology 1')"));
    ASSERT_TRUE(page.until([&] { return !backend.requests("CheckDeprecation").empty(); },
                           "the native version check at the backend"));
    page.screenshot("online_dashboard");
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("hasText('You are about to start Biology 1')"));
    ASSERT_TRUE(page.click("Start Exam"));
    // The start waits for the lockdown to be in force, then starts at the backend.
    ASSERT_TRUE(page.shows("location.pathname === '/exam' && button('Hand in exam')"));
    ASSERT_TRUE(page.click("Go to first question"));
    ASSERT_TRUE(page.shows("shown(document.querySelector('.ProseMirror[contenteditable=true]'))"));
    EXPECT_EQ(page.page(fmt::format("return type(document.querySelector('.ProseMirror'), {});",
                                    Json(kTypedAnswer).dump())),
              "true");
    ASSERT_TRUE(page.shows(fmt::format("document.querySelector('.ProseMirror').innerText.includes({})",
                                       Json(kTypedAnswer).dump())));
    page.screenshot("online_answer");
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('Are you sure you want to hand in the exam?')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    // Saved, handed in, then the lockdown is stopped.
    ASSERT_TRUE(page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
                           "!hasText('rolling back') && button('Exit application')"));
    page.screenshot("online_handed_in");
    ASSERT_TRUE(page.click("Exit application"));
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << "99: the application did not end after \"Exit application\"";

  // The lockdown ran under the stand-in: its sleep blocker started the stand-in `caffeinate`.
  EXPECT_THAT(tools_called(), ::testing::Contains("caffeinate"));

  // The answer came through the native side's streaming call with the session's token.
  const Json calls = backend.calls();
  std::vector<std::string> methods;
  for (const Json& call : calls) methods.push_back(call.at("method"));
  const auto position = [&](const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) - methods.begin();
  };
  ASSERT_LT(position("SaveTextualAnswer"), std::ssize(methods)) << calls.dump();
  ASSERT_LT(position("HandInExam"), std::ssize(methods)) << calls.dump();
  EXPECT_LT(position("StartOnlineExam"), position("SaveTextualAnswer"));
  EXPECT_LT(position("SaveTextualAnswer"), position("HandInExam"));
  const Json& saved = calls[position("SaveTextualAnswer")];
  EXPECT_EQ(saved.at("authorization"), "Bearer access-1");
  EXPECT_EQ(saved.at("request").at("examId"), "101");
  EXPECT_EQ(saved.at("request").at("studentId"), "7");
  const Json& answer = saved.at("request").at("answer");
  EXPECT_EQ(answer.at("questionId"), "11");
  ASSERT_EQ(answer.at("answerBlocks").size(), 1u) << answer.dump();
  EXPECT_EQ(answer.at("answerBlocks")[0].at("body"), fmt::format("<p>{}</p>", kTypedAnswer));
  EXPECT_EQ(answer.at("answerBlocks")[0].at("wordCount"), 5);
  const Json version = backend.requests("CheckDeprecation");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version[0].at("examId"), "101");
  EXPECT_EQ(version[0].at("studentEmail"), kEmail);
}

}  // namespace
}  // namespace vk::app
