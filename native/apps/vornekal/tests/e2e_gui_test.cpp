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
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "disk_fixture.h"
#include "e2e_frontend.h"
#include "grpc-client/channel.h"
#include "gtk_probe.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-ipc/client_manager.h"
#include "macos-standin/assessment.h"
#include "macos-standin/notifications.h"
#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "outside_peer.h"
#include "page_driver.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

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
      grpc_client::set_test_variable(variable, grpc_address);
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

// The page driver with typing into fields and screenshots taken once the page is still.
class E2eDriver : public testing::PageDriver {
 public:
  explicit E2eDriver(std::shared_ptr<shell::App> app, fs::path screenshots)
      : PageDriver(std::move(app), kDeadline), screenshots_(std::move(screenshots)) {}

  // Clicks into `element`, types `text` there key by key, and waits until it shows the text (the
  // web view takes keys and pointer events in queues of their own, so a click could overtake).
  ::testing::AssertionResult type_into(const std::string& element, const std::string& text) {
    if (auto clicked = click_on(element); !clicked) return clicked;
    if (auto focused = shows(fmt::format("{0}.contains(document.activeElement)", element)); !focused)
      return focused << "; the focus is on " << page("return document.activeElement?.outerHTML.slice(0, 120);");
    if (auto typed = type_keys(text); !typed) return typed;
    auto shown = shows(
        fmt::format("({0}.value ?? {0}.innerText).replace(/\\s/g, ' ').includes({1})", element, Json(text).dump()));
    if (!shown) shown << "; it shows " << page(fmt::format("return {0}.value ?? {0}.innerText;", element));
    return shown;
  }

  // Types into the field labelled `name` once it is shown.
  ::testing::AssertionResult fill(const std::string& name, const std::string& text) {
    return type_into(fmt::format("field({})", Json(name).dump()), text);
  }

  // Photographs the window once no transition runs (a dialog fades in).
  void screenshot(const std::string& name) {
    EXPECT_TRUE(shows("!document.getAnimations().some((animation) => animation instanceof CSSTransition)")) << page(
        "return document.getAnimations().filter((a) => a instanceof CSSTransition)"
        ".map((a) => a.transitionProperty + ' ' + a.effect?.target?.outerHTML.slice(0, 160));");
    screenshot_to(screenshots_ / ("e2e_" + name + ".png"));
  }

 private:
  fs::path screenshots_;
};

constexpr const char* kEmail = "ada@school.example";
constexpr const char* kTypedAnswer = "Plants turn light into sugar";

// An exam description whose styles would lay it over the whole window, the top bar and "Hand in
// exam" included: the page keeps it inside its own box.
constexpr const char* kHostileDescription =
    "<p>Read every question carefully.</p>"
    "<div style=\"position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647;background:#f00\">"
    "cover</div>"
    "<div style=\"transform:translate(-2000px,-2000px) scale(50);background:#0ff\">moved</div>";

// The assignment service's answers for one student with one online exam of one textual
// question, in protobuf's JSON form.
Json online_answers() {
  const Json user{{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", kEmail}};
  const Json question{{"questionId", "11"},
                      {"title", "Photosynthesis"},
                      {"about", "Biology"},
                      {"bodyHtml", "<p>What does photosynthesis do?</p>"},
                      {"maxScore", 2}};
  return {
      {"StandardLogin",
       {{"user", user},
        {"accessToken", "access-1"},
        {"refreshToken", "refresh-1"},
        {"accessTokenExpiresAt", "2100-01-01T00:00:00Z"},
        {"refreshTokenExpiresAt", "2100-01-01T00:00:00Z"}}},
      {"GetActiveExams",
       {{"activeExams",
         Json::array({{{"examId", "101"}, {"studentId", "7"}, {"title", "Biology 1"}, {"courseTitle", "Biology"}}})}}},
      {"GetExamDetails",
       {{"examDetails",
         {{"examId", "101"},
          {"studentId", "7"},
          {"orgId", "3"},
          {"title", "Biology 1"},
          {"creatorFullName", "Grace Hopper"},
          {"organizationTitle", "North School"},
          {"courseTitle", "Biology"},
          {"status", 3},
          {"duration", "5400s"},
          {"startTime", "2020-01-01T08:00:00Z"},
          {"descriptionHtml", kHostileDescription}}}}},
      {"CheckDeprecation", {{"isDeprecated", false}}},
      {"StartOnlineExam", {{"confirmedStartTime", "2020-01-01T08:00:00Z"}}},
      {"GetQuestions",
       {{"order", Json::array({{{"questionId", "11"}, {"questionType", 1}}})},
        {"textual", {{"11", {{"questionBase", question}, {"limit", 1}}}}}}},
      {"GetAnswers", {{"textual", {{"11", {{"questionId", "11"}, {"version", 1}}}}}}},
  };
}

class EndToEnd : public testing::E2eFrontendTest {
 protected:
  EndToEnd() : E2eFrontendTest("vk-e2e") {}

  // Builds the application as `run` does, with the end-to-end frontend and the fixture disks,
  // and tells the page where the backend's gRPC-Web side is (none: the page reaches no backend).
  // `drive` runs on a thread of its own while the event loop runs; when it returns and the
  // application has not ended by itself within the deadline, the loop is ended with status 99.
  // Gives the loop's exit status.
  std::expected<int, shell::Error> run_application(const std::string& web_address,
                                                   const std::function<void(E2eDriver&)>& drive) {
    // The student has granted the accessibility and automation permissions the lockdown needs.
    macos_standin::grant_accessibility(true);
    (void)macos_standin::set_granted(macos_standin::Privacy::automation, true);
    runtime::Runtime runtime(2);
    const auto entered = runtime.enter();
    auto app = build({.make_backend = shell::make_gtk_backend,
                      .build_context = testing::e2e_context,
                      .lockdown_lite = {.recovery_log_work_factor = 1},
                      .io = {.disks = disks_.reader()}});
    std::atomic<bool> ended = false;
    std::thread driver_thread([&] {
      E2eDriver driver(app, screenshots_);
      const Json hooks = web_address.empty() ? Json::object() : Json{{"backendAddress", web_address}};
      if (driver.bridge_loaded()) {
        driver.set_test_hooks(hooks);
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

  // Whether the text-replacement blocker of the lockdown is in force: the stand-in's `defaults`
  // holds the key it writes while the lockdown runs.
  bool text_replacement_blocked() const {
    return read_file(macos_standin::defaults_directory(tools_->state()) / "NSGlobalDomain")
               .find("WebAutomaticTextReplacementEnabled") != std::string::npos;
  }

  // Another program of the student's, a process of the same user, asks the executor to stop a
  // measure, to roll everything back and to start anew, and reports every default operation
  // stopped and the lockdown aborted: both endpoints refuse it unanswered, and the lockdown stays
  // in force with the exam on screen.
  void expect_another_process_cannot_lift_the_lockdown() {
    ASSERT_TRUE(text_replacement_blocked()) << "the lockdown was not in force";
    const auto defaults = lockdown_core::hardcoded_default_operations();
    ASSERT_TRUE(defaults);
    std::vector<lockdown_ipc::IpcRequest> lifting = {lockdown_ipc::IpcRequest::RollbackOperations{},
                                                     lockdown_ipc::IpcRequest::LockdownStarting{}};
    std::vector<lockdown_ipc::IpcRequest> reporting = {lockdown_ipc::IpcRequest::Abort{"forged"}};
    for (const auto& [id, operation] : *defaults) {
      lifting.insert(lifting.begin(), lockdown_ipc::IpcRequest::StopOperation{operation});
      reporting.insert(reporting.begin(),
                       lockdown_ipc::IpcRequest::Notify{{id, lockdown_ipc::ExecutionStatus::Stopped{}}});
    }
    using lockdown_ipc::frames;
    using lockdown_ipc::sent_from_another_process;
    EXPECT_EQ(sent_from_another_process(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, frames(lifting)), "");
    EXPECT_EQ(sent_from_another_process(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, frames(reporting)), "");
    EXPECT_TRUE(text_replacement_blocked()) << "the lockdown was lifted";
  }

  // The lockdown's command-line tools record their calls here.
  std::vector<std::string> tools_called() const {
    std::vector<std::string> tools;
    for (const auto& call : tools_->calls()) tools.push_back(call.tool);
    return tools;
  }

  io_plugin::testing::Disks disks_;
};

// The demo exam needs no backend and no lockdown: from the login page's tools through the exam
// page, where every kind of question is answered with the pointer and the keys, and the hand-in
// to "Exit application", which closes the window and ends the application.
TEST_F(EndToEnd, TakesTheDemoExamAnsweringEveryQuestionType) {
  const auto status = run_application("", [](E2eDriver& page) {
    ASSERT_TRUE(page.click("Tools"));
    ASSERT_TRUE(page.click("Tutorial / Demo exam"));
    ASSERT_TRUE(page.shows("hasText('Start Demo exam')"));
    page.screenshot("demo_start");
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/demo' && button('Hand in exam')"));
    page.screenshot("demo_exam");
    ASSERT_TRUE(page.click("Go to first question"));

    // Formatted text: typed, then a bold word through the toolbar.
    ASSERT_TRUE(page.type_into("document.querySelector('.answer-editor')", "My place is "));
    ASSERT_TRUE(page.click("Bold"));
    ASSERT_TRUE(page.shows("button('Bold').getAttribute('aria-pressed') === 'true'"));
    ASSERT_TRUE(page.type_keys("sunny"));
    ASSERT_TRUE(
        page.shows("document.querySelector('.answer-editor').innerHTML.includes("
                   "'My place is <strong>sunny</strong>')"));
    page.screenshot("demo_text");
    // A long answer takes the page down with the caret (every key landed before the click); the
    // question chosen next in the list opens at its top.
    for (int line = 0; line < 40; ++line) ASSERT_TRUE(page.key(GDK_KEY_Return));
    ASSERT_TRUE(
        page.shows("document.querySelectorAll('.answer-editor p').length === 41 && "
                   "document.querySelector('main').scrollTop > 200"));
    ASSERT_TRUE(page.click_on("document.querySelector('.question-nav-item[data-question-id=\"354827033\"]')"));
    ASSERT_TRUE(
        page.shows("document.querySelector('#question-card h2')?.textContent === "
                   "'Question 2 - Equations and drawings'"));
    EXPECT_TRUE(page.shows("document.querySelector('main').scrollTop === 0"));

    // A formula through the math field and its keyboard, whose four tabs stay uncovered.
    ASSERT_TRUE(page.type_into("document.querySelector('.answer-editor')", "Roots "));
    ASSERT_TRUE(page.click("Equation editor"));
    ASSERT_TRUE(
        page.shows("document.activeElement?.tagName === 'MATH-FIELD' && "
                   "document.querySelector('#math-keyboard.visible .MLK__layer.is-visible')"));
    EXPECT_TRUE(page.shows(R"js([...document.querySelectorAll(
        '#math-keyboard .MLK__layer.is-visible .MLK__toolbar > .left > div')].every((tab) => {
          const box = tab.getBoundingClientRect();
          return tab.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
        }))js"));
    ASSERT_TRUE(page.type_keys("x+1"));
    ASSERT_TRUE(page.shows("document.querySelector('.answer-editor .formula-node')?.dataset.latex === 'x+1'"));
    page.screenshot("demo_formula");
    ASSERT_TRUE(page.key(GDK_KEY_Return));
    ASSERT_TRUE(page.shows("!document.querySelector('math-field')"));
    // The toolbar's tooltip went with the formula's field.
    EXPECT_TRUE(page.shows("![...document.querySelectorAll('[role=tooltip]')].some(shown)"));

    // A drawing: a pencil stroke across the canvas, saved into the answer.
    ASSERT_TRUE(page.click("Create drawing"));
    ASSERT_TRUE(page.click("Pencil"));
    const auto canvas = page.page(R"js(
        const box = document.querySelector('#drawing-tool canvas.upper-canvas').getBoundingClientRect();
        return [box.x, box.y];)js");
    ASSERT_TRUE(canvas.starts_with("[")) << canvas;
    const Json corner = Json::parse(canvas);
    std::vector<std::pair<double, double>> stroke;
    for (int step = 0; step <= 10; ++step)
      stroke.emplace_back(corner[0].get<double>() + 40 + 20 * step, corner[1].get<double>() + 40 + 8 * step);
    ASSERT_TRUE(page.drag(stroke));
    page.screenshot("demo_drawing");
    ASSERT_TRUE(page.click("Save"));
    ASSERT_TRUE(page.shows("document.querySelector('.answer-editor img.drawing-icon')"));

    // Single choice, and multiple response up to its limit of two.
    const auto option = [](int index) {
      return fmt::format("document.querySelectorAll('#choice-answer input')[{}]", index);
    };
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.click_on(option(0)));
    ASSERT_TRUE(page.shows(option(0) + ".checked"));
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.shows("hasText('Choose up to two.')"));
    ASSERT_TRUE(page.click_on(option(0)));
    ASSERT_TRUE(page.click_on(option(2)));
    ASSERT_TRUE(page.shows(fmt::format("{}.checked && {}.checked && {}.disabled && {}.disabled", option(0), option(2),
                                       option(1), option(3))));
    page.screenshot("demo_multiple_response");

    // Word gaps, each typed into.
    const auto gap = [](int index) { return fmt::format("document.querySelectorAll('.word-gap-input')[{}]", index); };
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.type_into(gap(0), "east"));
    ASSERT_TRUE(page.type_into(gap(1), "west"));
    ASSERT_TRUE(page.type_into(gap(2), "seven"));
    page.screenshot("demo_word_gaps");

    // What the page holds: each answer shown again when its question is opened again.
    const auto reopen = [&](const std::string& id) {
      return page.click_on(fmt::format("document.querySelector('.question-nav-item[data-question-id=\"{}\"]')", id));
    };
    ASSERT_TRUE(reopen("351037032"));
    EXPECT_TRUE(
        page.shows("document.querySelector('.answer-editor').innerHTML.includes("
                   "'My place is <strong>sunny</strong>')"));
    ASSERT_TRUE(reopen("354827033"));
    EXPECT_TRUE(
        page.shows("document.querySelector('.answer-editor .formula-node')?.dataset.latex === 'x+1' && "
                   "document.querySelector('.answer-editor img.drawing-icon')"));
    ASSERT_TRUE(reopen("351027034"));
    EXPECT_TRUE(page.shows(option(0) + ".checked && !" + option(1) + ".checked"));
    ASSERT_TRUE(reopen("352037031"));
    EXPECT_TRUE(page.shows(fmt::format("{}.checked && !{}.checked && {}.checked && !{}.checked", option(0), option(1),
                                       option(2), option(3))));
    ASSERT_TRUE(reopen("414477005"));
    EXPECT_TRUE(page.shows(
        fmt::format("{}.value === 'east' && {}.value === 'west' && {}.value === 'seven'", gap(0), gap(1), gap(2))));
    EXPECT_TRUE(
        page.shows("[...document.querySelectorAll('.question-nav-item[data-answered=true]')]"
                   ".map((item) => item.dataset.questionId).join() === "
                   "'351037032,354827033,351027034,352037031,414477005'"));

    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('You won\\'t be able to make any changes')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(
        page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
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
    expect_another_process_cannot_lift_the_lockdown();
    // The description's cover stays in its box: the top bar's button is still what a click meets.
    ASSERT_TRUE(page.shows("hasText('Read every question carefully.')"));
    EXPECT_TRUE(page.shows(R"js((() => {
        const handIn = button('Hand in exam').getBoundingClientRect();
        return button('Hand in exam').contains(
            document.elementFromPoint(handIn.x + handIn.width / 2, handIn.y + handIn.height / 2));
      })())js"));
    page.screenshot("online_information");
    ASSERT_TRUE(page.click("Go to first question"));
    ASSERT_TRUE(page.shows("shown(document.querySelector('.ProseMirror[contenteditable=true]'))"));
    ASSERT_TRUE(page.type_into("document.querySelector('.ProseMirror')", kTypedAnswer));
    ASSERT_TRUE(page.shows(
        fmt::format("document.querySelector('.ProseMirror').innerText.includes({})", Json(kTypedAnswer).dump())));
    page.screenshot("online_answer");
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('Are you sure you want to hand in the exam?')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    // Saved, handed in, then the lockdown is stopped.
    ASSERT_TRUE(
        page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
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
  // The periodic save may have caught the answer half typed on a slow machine; the save made
  // before the hand-in carries all of it.
  const auto last_save = std::find(methods.rbegin(), methods.rend(), "SaveTextualAnswer").base() - methods.begin() - 1;
  ASSERT_LT(position("SaveTextualAnswer"), std::ssize(methods)) << calls.dump();
  ASSERT_LT(position("HandInExam"), std::ssize(methods)) << calls.dump();
  EXPECT_LT(position("StartOnlineExam"), position("SaveTextualAnswer"));
  EXPECT_LT(last_save, position("HandInExam"));
  const Json& saved = calls[last_save];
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

// During a locked online exam another program of the student's serves the notification
// endpoint's path (the application's socket moved aside, as such a program can move it) once the
// cached connection to it has ended, and then the screen locks: the report of that failure cannot
// reach the application through the path, yet the page gets its lockdown error, and the other
// program is sent nothing.
TEST_F(EndToEnd, TheLockdownErrorReachesThePageWhileAnotherProgramServesTheNotificationPath) {
  BackendProcess backend(home_ / "backend", online_answers());
  ASSERT_TRUE(backend.start());
  const auto status = run_application(backend.web_address(), [&](E2eDriver& page) {
    ASSERT_TRUE(page.fill("E-mail address", kEmail));
    ASSERT_TRUE(page.fill("Password", "secret"));
    ASSERT_TRUE(page.click("Log in"));
    ASSERT_TRUE(page.shows("testId('user') && hasText('Biology 1')"));
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("hasText('You are about to start Biology 1')"));
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/exam' && button('Hand in exam')"));
    ASSERT_TRUE(text_replacement_blocked()) << "the lockdown was not in force";

    const std::string path = lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
    lockdown_ipc::AsyncClientManager::forget_clients();
    fs::rename(path, path + ".aside");
    std::optional<lockdown_ipc::OutsideServer> outside(std::in_place, path, home_ / "received");
    macos_standin::distributed_notification_center().lock_screen();
    ASSERT_TRUE(page.shows("hasText('A critical error occurred during lockdown.')"));
    page.screenshot("impostor_lockdown_error");
    EXPECT_EQ(read_file(home_ / "received"), "") << "the other program was sent a report";

    // The other program ends and the path leads to the application again (unless its server has
    // taken it back already): the exam handed in after the error, the page stops the lockdown.
    outside.reset();
    if (lockdown_ipc::server_at(path) != ::getpid()) fs::rename(path + ".aside", path);
    EXPECT_TRUE(page.until([&] { return !text_replacement_blocked(); }, "the lockdown stopped after the error"));
    page.app()->exit(0);
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
}

// The deprecated exam file of the disk tests, made to last an hour, in a free question order,
// with a hard limit of five words on its textual question and its word gap written as a gap the
// page shows a field for.
std::string usb_exam_file() {
  Json file = Json::parse(read_file(io_plugin::testing::testdata("exam-files/exam.qze")));
  Json& exam = file.at("exams").at(0);
  exam["duration"] = 3'600'000'000'000;
  exam["lockedQuestionSequence"] = false;
  for (Json& question : exam.at("questions"))
    if (question.at("id") == 11) question["capValue"] = 5;
  for (Json& question : exam.at("questions"))
    if (question.at("id") == 14)
      question["bodyHTML"] =
          R"(<p>Water boils at <span class="qzWordGap" qz-wg-id="gap-1" qz-wg-width="80"></span> degrees.</p>)";
  return file.dump();
}

// The answer of `question_id` in an answer file.
Json answer_of(const Json& file, std::int64_t question_id) {
  for (const Json& answer : file.at("answers"))
    if (answer.at("questionId") == question_id) return answer;
  return nullptr;
}

// An exam from a USB disk without login: found on the disk, started under the e-mail the student
// types, answered, and handed in to the same disk, where the answer file holds what was typed
// and chosen. The lockdown runs under the stand-in and is stopped after the hand-in.
TEST_F(EndToEnd, TakesAUsbExamFromTheDiskAndHandsItInToTheDisk) {
  const fs::path disk = disks_.plug("EXAMS");
  std::ofstream(disk / "biology.qze") << usb_exam_file();
  const auto status = run_application("", [&](E2eDriver& page) {
    ASSERT_TRUE(page.click("Tools"));
    ASSERT_TRUE(page.click("Start exam from USB"));
    ASSERT_TRUE(page.click_on("byText('ExamId: 42')"));
    page.screenshot("usb_exams_found");
    ASSERT_TRUE(page.click("Select exam"));
    ASSERT_TRUE(page.type_into("scope().querySelector('input')", "kim@school.example"));
    page.screenshot("usb_confirm_email");
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/usb' && button('Hand in exam')"));
    page.screenshot("usb_exam");

    ASSERT_TRUE(page.click("Go to first question"));
    ASSERT_TRUE(page.type_into("document.querySelector('.answer-editor')", "A cell has a nucleus"));
    ASSERT_TRUE(page.shows("document.querySelector('.word-counter').innerText.startsWith('5 of 5')"));
    // At the limit a space goes in, as it adds no word, and the letters of the words after it do
    // not: none of them joins "nucleus".
    const std::string text = "document.querySelector('.answer-editor').textContent";
    ASSERT_TRUE(page.type_keys(" and membrane"));
    EXPECT_TRUE(page.shows(text + " === 'A cell has a nucleus  '")) << page.page("return " + text + ";");
    // Inside a word typing goes on.
    for (const guint key : {GDK_KEY_BackSpace, GDK_KEY_BackSpace, GDK_KEY_Left, GDK_KEY_Left, GDK_KEY_Left})
      ASSERT_TRUE(page.key(key));
    ASSERT_TRUE(page.type_keys("i"));
    EXPECT_TRUE(page.shows(text + " === 'A cell has a nuclieus'")) << page.page("return " + text + ";");
    ASSERT_TRUE(page.key(GDK_KEY_BackSpace));
    ASSERT_TRUE(page.shows(text + " === 'A cell has a nucleus'")) << page.page("return " + text + ";");
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.click_on("choice('Whale')"));
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.click_on("choice('2')"));
    ASSERT_TRUE(page.click_on("choice('4')"));
    ASSERT_TRUE(page.shows("choice('2').checked && choice('4').checked"));
    ASSERT_TRUE(page.click("Next question"));
    ASSERT_TRUE(page.type_into("document.querySelector('.word-gap-input')", "100"));
    page.screenshot("usb_answered");

    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('Are you sure you want to hand in the exam?')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    // Not logged in: only the disk takes the answers.
    ASSERT_TRUE(page.click_on(fmt::format("byText({})", Json(disk.string()).dump())));
    page.screenshot("usb_hand_in_to_disk");
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(
        page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
                   "!hasText('rolling back') && button('Exit application')"));
    page.screenshot("usb_handed_in");
    ASSERT_TRUE(page.click("Exit application"));
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << "99: the application did not end after \"Exit application\"";
  EXPECT_THAT(tools_called(), ::testing::Contains("caffeinate"));

  const fs::path written = disk / "42-kim@school.example-answers.qzr";
  ASSERT_TRUE(fs::exists(written)) << written;
  const Json file = Json::parse(read_file(written));
  EXPECT_EQ(file.at("email"), "kim@school.example");
  EXPECT_EQ(file.at("examId"), 42);
  const Json textual = answer_of(file, 11);
  ASSERT_TRUE(textual.is_object()) << file.dump();
  EXPECT_EQ(textual.at("answerBlocks").at(0).at("body"), "<p>A cell has a nucleus</p>");
  EXPECT_EQ(textual.at("answerBlocks").at(0).at("wordCount"), 5);
  const auto data = [&](std::int64_t question_id) {
    const Json answer = answer_of(file, question_id);
    return answer.is_object() ? answer.at("data") : Json("no answer");
  };
  EXPECT_EQ(data(-5), 1) << "Whale";
  EXPECT_EQ(data(13), Json({1, 2})) << "2 and 4";
  EXPECT_EQ(data(14), Json::parse(R"([{"guid": "gap-1", "phrase": "100"}])"));
}

// A USB exam with a time limit of 20 s handed in to the disk with a second or two left: the exam
// is over, and the time running out during the lockdown stop that follows opens no time-up dialog
// over it.
TEST_F(EndToEnd, HandsInAUsbExamJustBeforeItsTimeEndsAndSeesNoTimeUpAfterwards) {
  const fs::path disk = disks_.plug("EXAMS");
  Json file = Json::parse(usb_exam_file());
  Json& exam = file.at("exams").at(0);
  exam["duration"] = 20'000'000'000;
  // The file's setting 1 is the time limit in force.
  exam["durationSetting"] = 1;
  std::ofstream(disk / "biology.qze") << file.dump();
  const auto status = run_application("", [&](E2eDriver& page) {
    ASSERT_TRUE(page.click("Tools"));
    ASSERT_TRUE(page.click("Start exam from USB"));
    ASSERT_TRUE(page.click_on("byText('ExamId: 42')"));
    ASSERT_TRUE(page.click("Select exam"));
    ASSERT_TRUE(page.type_into("scope().querySelector('input')", "kim@school.example"));
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/usb' && document.querySelector('#exam-timer')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('Are you sure you want to hand in the exam?')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.click_on(fmt::format("byText({})", Json(disk.string()).dump())));
    ASSERT_TRUE(page.shows("button('Hand in exam') && !button('Hand in exam').disabled"));
    // Two seconds shown: the time runs out within them.
    ASSERT_TRUE(page.shows("document.querySelector('#exam-timer').innerText.trim() === '2s'"))
        << "the exam's time ran down before the hand-in was ready";
    ASSERT_TRUE(page.click("Hand in exam"));
    // The lockdown stop begins 2 s after its dialog opens: the exam's time is over once it is done.
    ASSERT_TRUE(
        page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
                   "!hasText('rolling back') && button('Exit application')"));
    EXPECT_EQ(page.page("return hasText('Your exam time has ended');"), "false");
    page.screenshot("usb_handed_in_before_the_end");
    ASSERT_TRUE(page.click("Exit application"));
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << "99: the application did not end after \"Exit application\"";
  EXPECT_TRUE(fs::exists(disk / "42-kim@school.example-answers.qzr"));
}

// One case of the hard word limit: its name (the title of its question) and what the student
// types into the question's empty answer; the answer it leaves, and its word count.
struct WordLimitCase {
  std::string name;
  std::function<void(E2eDriver&)> typing;
  std::string body;
  int words;
};

// The exam of `usb_exam_file` with its textual question, five-word hard limit and all, once for
// each case, titled by the case's name, with ids from 21 up, and no other question.
std::string word_limit_exam_file(const std::vector<WordLimitCase>& cases) {
  Json file = Json::parse(usb_exam_file());
  Json& exam = file.at("exams").at(0);
  Json textual;
  for (const Json& question : exam.at("questions"))
    if (question.at("id") == 11) textual = question;
  exam["questions"] = Json::array();
  for (std::size_t index = 0; index < cases.size(); ++index) {
    textual["id"] = 21 + index;
    textual["title"] = cases[index].name;
    exam["questions"].push_back(textual);
  }
  return file.dump();
}

// The hard word limit of a USB exam as a person meets it, every key a GDK key event: at the limit a
// word typed in front of another is refused, and no letter of it joins that word, while what adds
// no word goes in; the answer file on the disk holds what the page showed. Each case ends with a
// key whose mark shows that every key before it has landed.
TEST_F(EndToEnd, KeepsTheHardWordLimitWithoutJoiningWords) {
  const std::string editor = "document.querySelector('.answer-editor')";
  const auto shows_html = [&](E2eDriver& page, const std::string& html) {
    auto shown = page.shows(fmt::format("{}.innerHTML === {}", editor, Json(html).dump()));
    if (!shown) shown << "; it shows " << page.page(fmt::format("return {}.innerHTML;", editor));
    return shown;
  };
  const auto press = [](E2eDriver& page, guint key, int times = 1, GdkModifierType held = GdkModifierType(0)) {
    for (int time = 0; time < times; ++time) ASSERT_TRUE(page.key(key, held));
  };
  // The five words of the limit, typed, and the caret at the start of the last one.
  const auto at_last_word = [&](E2eDriver& page) {
    ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
    ASSERT_TRUE(shows_html(page, "<p>A cell has a nucleus</p>"));
    press(page, GDK_KEY_Left, 7);
  };
  const std::vector<WordLimitCase> cases = {
      {"A word before a word",
       [&](E2eDriver& page) {
         at_last_word(page);
         ASSERT_TRUE(page.type_keys("big "));
       },
       "<p>A cell has a  nucleus</p>", 5},
      {"A word at the start",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
         press(page, GDK_KEY_Home);
         ASSERT_TRUE(page.type_keys("The "));
       },
       "<p> A cell has a nucleus</p>", 5},
      {"A word after Enter before a word",
       [&](E2eDriver& page) {
         at_last_word(page);
         press(page, GDK_KEY_Return);
         ASSERT_TRUE(page.type_keys("big "));
       },
       "<p>A cell has a </p><p> nucleus</p>", 5},
      {"Two words for a word deleted with its space",
       [&](E2eDriver& page) {
         at_last_word(page);
         press(page, GDK_KEY_Left, 2);
         press(page, GDK_KEY_BackSpace, 4);
         ASSERT_TRUE(page.type_keys("is made "));
       },
       "<p>A cell is  a nucleus</p>", 5},
      {"A dead key before a word",
       [&](E2eDriver& page) {
         at_last_word(page);
         press(page, GDK_KEY_dead_acute);
         ASSERT_TRUE(page.type_keys("e "));
       },
       "<p>A cell has a  nucleus</p>", 5},
      // The input method's hex digits are not the answer's: once the letter they make is refused,
      // they are too.
      {"A letter in Unicode entry",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus "));
         press(page, GDK_KEY_U, 1, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
         ASSERT_TRUE(page.type_keys("61  "));
       },
       "<p>A cell has a nucleus   </p>", 5},
      // The first undo after a refused composition takes back the text typed last.
      {"Undo after a refused dead key",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has nucleus"));
         ASSERT_TRUE(shows_html(page, "<p>A cell has nucleus</p>"));
         press(page, GDK_KEY_Left, 7);
         ASSERT_TRUE(page.type_keys("a "));
         ASSERT_TRUE(shows_html(page, "<p>A cell has a nucleus</p>"));
         press(page, GDK_KEY_Home);
         press(page, GDK_KEY_dead_acute);
         ASSERT_TRUE(page.type_keys("e"));
         ASSERT_TRUE(page.shows("document.querySelector('.word-counter').dataset.state === 'error'"));
         ASSERT_TRUE(shows_html(page, "<p>A cell has a nucleus</p>"));
         press(page, GDK_KEY_z, 1, GDK_CONTROL_MASK);
       },
       "<p>A cell has nucleus</p>", 4},
      // Backspace and a capital: the letter typed where a word's first letter was deleted is that
      // word's, and so is the one an undo puts back there later; a word typed in front of a word
      // after a deletion elsewhere is still refused.
      {"A first letter deleted and typed back",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
         press(page, GDK_KEY_Left, 1, GDK_CONTROL_MASK);
         press(page, GDK_KEY_Right);
         press(page, GDK_KEY_BackSpace);
         ASSERT_TRUE(shows_html(page, "<p>A cell has a ucleus</p>"));
         ASSERT_TRUE(page.type_keys("N"));
       },
       "<p>A cell has a Nucleus</p>", 5},
      {"A first letter deleted and undone after another change",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
         press(page, GDK_KEY_Left, 1, GDK_CONTROL_MASK);
         press(page, GDK_KEY_Right);
         press(page, GDK_KEY_BackSpace);
         press(page, GDK_KEY_End);
         ASSERT_TRUE(page.type_keys("!"));
         ASSERT_TRUE(shows_html(page, "<p>A cell has a ucleus!</p>"));
         press(page, GDK_KEY_z, 2, GDK_CONTROL_MASK);
       },
       "<p>A cell has a nucleus</p>", 5},
      {"A word before a word after a deletion elsewhere",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
         press(page, GDK_KEY_BackSpace);
         ASSERT_TRUE(shows_html(page, "<p>A cell has a nucleu</p>"));
         press(page, GDK_KEY_Left, 6);
         ASSERT_TRUE(page.type_keys("big "));
       },
       "<p>A cell has a  nucleu</p>", 5},
      // What adds no word goes in.
      {"A word over a selected word",
       [&](E2eDriver& page) {
         ASSERT_TRUE(page.type_keys("A cell has a nucleus"));
         press(page, GDK_KEY_Left, 7, GDK_SHIFT_MASK);
         ASSERT_TRUE(page.type_keys("core"));
       },
       "<p>A cell has a core</p>", 5},
      {"A number and marks after a space",
       [&](E2eDriver& page) { ASSERT_TRUE(page.type_keys("A cell has a nucleus 42 ...")); },
       "<p>A cell has a nucleus 42 ...</p>", 5},
  };
  const fs::path disk = disks_.plug("EXAMS");
  std::ofstream(disk / "biology.qze") << word_limit_exam_file(cases);
  const auto status = run_application("", [&](E2eDriver& page) {
    ASSERT_TRUE(page.click("Tools"));
    ASSERT_TRUE(page.click("Start exam from USB"));
    ASSERT_TRUE(page.click_on("byText('ExamId: 42')"));
    ASSERT_TRUE(page.click("Select exam"));
    ASSERT_TRUE(page.type_into("scope().querySelector('input')", "kim@school.example"));
    ASSERT_TRUE(page.click("Start Exam"));
    ASSERT_TRUE(page.shows("location.pathname === '/usb' && button('Hand in exam')"));
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const WordLimitCase& test = cases[index];
      SCOPED_TRACE(test.name);
      const std::string id = std::to_string(21 + index);
      ASSERT_TRUE(
          page.click_on(fmt::format("document.querySelector('.question-nav-item[data-question-id=\"{}\"]')", id)));
      ASSERT_TRUE(
          page.shows(fmt::format("document.querySelector('#question-card[data-question-id=\"{}\"]') && "
                                 "{}.textContent === ''",
                                 id, editor)));
      ASSERT_TRUE(page.click_on(editor));
      ASSERT_TRUE(page.shows(editor + ".contains(document.activeElement)"));
      test.typing(page);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(shows_html(page, test.body));
    }
    page.screenshot("word_limit");

    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.shows("hasText('Are you sure you want to hand in the exam?')"));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(page.click_on(fmt::format("byText({})", Json(disk.string()).dump())));
    ASSERT_TRUE(page.click("Hand in exam"));
    ASSERT_TRUE(
        page.shows("scope().innerText.includes('Your exam was successfully handed in.') && "
                   "!hasText('rolling back') && button('Exit application')"));
    ASSERT_TRUE(page.click("Exit application"));
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << "99: the application did not end after \"Exit application\"";

  const fs::path written = disk / "42-kim@school.example-answers.qzr";
  ASSERT_TRUE(fs::exists(written)) << written;
  const Json file = Json::parse(read_file(written));
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Json answer = answer_of(file, 21 + index);
    ASSERT_TRUE(answer.is_object()) << cases[index].name << ": " << file.dump();
    EXPECT_EQ(answer.at("answerBlocks").at(0).at("body"), cases[index].body) << cases[index].name;
    EXPECT_EQ(answer.at("answerBlocks").at(0).at("wordCount"), cases[index].words) << cases[index].name;
  }
}

}  // namespace
}  // namespace vk::app
