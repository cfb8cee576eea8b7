// The update commands against a loopback update feed, with packages signed by the minisign tool.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app_fixture.h"
#include "http_test_server/http_test_server.h"
#include "tracing/testing.h"
#include "update_packages/update_packages.h"

namespace vk::app::testing {
namespace {

namespace fs = std::filesystem;
using http_test_server::HttpTestServer;
using http_test_server::Response;
using shell::Json;

// What the endpoint template in options() becomes once target and running version are filled in.
// An update has to rank above 25.3.6 to be taken.
constexpr const char* kFeedPath = "/update/vornekal/vornekal/macos-universal/25.3.6";
// Answers are compared as text, so the order of the keys counts too.
constexpr const char* kEmptyUpdate =
    R"(ok: {"token":"","updateMeta":{"format":"","notes":"","pubDate":"","signature":"","url":"","version":""}})";
// As empty as the answer above: install_update gets nothing to go by from the page, so what it
// installs has to come from the update the service keeps pending.
constexpr const char* kUpdateArg =
    R"({"updateMeta":{"version":"","url":"","signature":"","notes":"","pubDate":"","format":""},"token":""})";

// A missing file reads as an empty string, so a comparison with the expected content fails without
// a separate check for existence.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a signing key, an installed folder, a loopback server and a started application
// whose updater service points at all three. A test typically calls offer(), then check(), then
// install(), and reads the folder.
class UpdaterCommands : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The base's SetUp has to run first, as home_ is used from here on.
    key_ = std::make_unique<update_packages::MinisignKey>(home_ / "key");
    install_dir_ = home_ / "installed" / "Vornekal";
    fs::create_directories(install_dir_);
    // The temporary stream closes at the end of the statement, so the file is complete on disk.
    // Whether it survives tells if an install replaces the folder or adds to it.
    std::ofstream(install_dir_ / "old-file") << "old";
    auto server = HttpTestServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    start();
    // The start-up task fills the slot; the test's service replaces it only after that.
    ASSERT_TRUE(backend_->pump_until([&] { return has_service(); })) << "the updater service was never stored";
    // Replacing earlier would be undone: the start-up task would store its own service over the
    // test's.
    replace_service();
  }

  // Waits for the mutex instead of trying it. The state is a parameter, so the coroutine's own
  // frame holds the reference.
  bool has_service() {
    return runtime_.block_on([](AppState& state) -> asio::awaitable<bool> {
      auto guard = co_await state.updater_mutex.lock();
      co_return state.updater_service.has_value();
    }(state()));
  }

  // A service pointed at the test feed, key and folder; or none.
  void replace_service(bool present = true) {
    // The options are built even when no service is wanted, so the server and key have to exist on
    // every call.
    runtime_.block_on(
        [](AppState& state, bool present, service::UpdaterService::Options options) -> asio::awaitable<void> {
          // The swap happens under the mutex that guards the slot, so no command can be using the
          // old service. The reset is what leaves the slot empty when `present` is false.
          auto guard = co_await state.updater_mutex.lock();
          state.updater_service.reset();
          if (present) state.updater_service.emplace(std::move(options));
        }(state(), present, options()));
  }

  // The key and the folder are captured by value, so the function stays valid whenever the service
  // calls it. It makes the updater accept the test's signatures and install below the test's home.
  service::UpdaterService::Options options() {
    return {.endpoint = server_->url("/update/vornekal/vornekal/{{target}}/{{current_version}}"),
            .adjust = [pubkey = key_->pubkey(), dir = install_dir_](shell::UpdaterBuilder& builder) {
              builder.pubkey(pubkey).install_dir(dir);
            }};
  }

  // Makes the feed offer `version` with a package whose single file holds `content`.
  std::string offer(const std::string& version, const std::string& content, Response (*serve)(std::string) = nullptr) {
    // The signature below is made over this package, whatever `serve` sends. A `serve` that
    // changes the bytes therefore yields a signature mismatch, not a differently signed package.
    const std::string package = update_packages::make_archive({{.path = "vornekal", .content = content, .perm = 0755}});
    server_->route("/package-" + version, serve ? serve(package) : Response::bytes(package));
    // Every offer uses the same feed path, so a later one takes the place of an earlier one.
    server_->route(kFeedPath,
                   Response::text(release(version, key_->sign(package, "version:" + version)), "application/json"));
    return package;
  }

  std::string release(const std::string& version, const std::string& signature) {
    return Json{{"version", version}, {"url", server_->url("/package-" + version)}, {"signature", signature}}.dump();
  }

  std::string check() {
    // These values differ from the real target and version on purpose: if the command used them,
    // its request would miss kFeedPath.
    return call("check_update", Json{{"channel", "beta"}, {"target", "windows-x86"}, {"currentVersion", "0.0.1"}});
  }

  // Calls install_update with a new channel; its messages, then the answer.
  std::string install() {
    // A fresh number for each call, the first being 1, so that messages of an earlier install are
    // not read again.
    const std::uint32_t channel = ++channels_;
    const std::string answer = call("install_update", Json{{"onEvent", "__CHANNEL__:" + std::to_string(channel)},
                                                           {"installerPath", ""},
                                                           {"update", Json::parse(kUpdateArg)}});
    // One more round of the event loop, so that messages still queued when the answer came are
    // counted.
    backend_->pump();
    std::string messages;
    for (const auto& message : backend_->headless_webview("main")->channel_messages(channel))
      messages += message.dump() + " ";
    // Lengths depend on the archive's compression: shown as #.
    static const std::regex lengths(R"(("chunkLength":|"contentLength":|closed with )[0-9]+)");
    // For example, "contentLength":412 becomes "contentLength":#. A null length stays null, as the
    // pattern needs a digit, so known and unknown lengths remain distinguishable.
    return std::regex_replace(messages + answer, lengths, "$1#");
  }

  std::unique_ptr<update_packages::MinisignKey> key_;
  std::unique_ptr<HttpTestServer> server_;
  fs::path install_dir_;
  std::uint32_t channels_ = 0;
};

TEST_F(UpdaterCommands, CheckAnswersTheEmptyDescriptionWhateverItFinds) {
  struct Case {
    const char* name;
    std::function<void()> feed;
    const char* check;
    // Whether the check leaves an update to install. The check's answer does not tell, so
    // install() is used to find out.
    bool pending;
  };
  // The cases share one service and run in order. Each round ends with an install, which uses up
  // what was pending, so the next starts with nothing. The version 25.3.6+1 counts as newer than
  // 25.3.6 here, although semantic versioning ignores build metadata in precedence.
  const Case cases[] = {
      {"nothing offered", [&] { server_->route(kFeedPath, Response::with_status(204)); }, kEmptyUpdate, false},
      {"equal", [&] { offer("25.3.6", "same"); }, kEmptyUpdate, false},
      {"older", [&] { offer("25.3.5", "older"); }, kEmptyUpdate, false},
      {"build metadata ranks above none", [&] { offer("25.3.6+1", "rebuilt"); }, kEmptyUpdate, true},
      {"newer", [&] { offer("25.4.0", "newer"); }, kEmptyUpdate, true},
      {"feed error", [&] { server_->route(kFeedPath, Response::with_status(503)); },
       "error: update check failed with status: 503", false},
  };
  for (const auto& c : cases) {
    c.feed();
    EXPECT_EQ(check(), c.check) << c.name;
    const std::string installed = install();
    // Both sides are booleans: the "no pending update" answer has to appear exactly when none is
    // expected.
    EXPECT_EQ(installed.ends_with("error: There is no pending update"), !c.pending) << c.name << ": " << installed;
  }
  // The check's arguments change nothing: every request names the target and the running version.
  for (const auto& request : server_->requests()) {
    // The server also records the package downloads, which have paths of their own and are left
    // out.
    if (request.path.starts_with("/update/")) {
      EXPECT_EQ(request.target, kFeedPath);
    }
  }
}

TEST_F(UpdaterCommands, InstallReportsTheDownloadAndInstallsOnce) {
  // A chunked response carries no Content-Length, hence the null in Started, and its three chunks
  // give the three Progress messages.
  offer("25.4.0", "new program", [](std::string package) { return Response::bytes(package).chunked(3); });
  ASSERT_EQ(check(), kEmptyUpdate);
  const std::string progress = R"({"data":{"chunkLength":#},"event":"Progress"} )";
  EXPECT_EQ(install(), R"({"data":{"contentLength":null},"event":"Started"} )" + progress + progress + progress +
                           R"({"event":"Finished"} ok: null)");
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "new program");
  // The folder's old content is gone, so the package replaces the installation as a whole.
  EXPECT_FALSE(fs::exists(install_dir_ / "old-file"));
  EXPECT_EQ(install(), "error: There is no pending update");
  // Answers an empty string although nothing is pending any more, where install_update has just
  // failed.
  EXPECT_EQ(call("download_update", Json{{"update", Json::parse(kUpdateArg)}, {"onEvent", "__CHANNEL__:99"}}),
            R"(ok: "")");
}

TEST_F(UpdaterCommands, InstallEventsFollowTheDownload) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below cannot capture, and get the package as their
    // argument.
    Response (*serve)(std::string);
    std::string outcome;  // the messages and the answer, lengths as #
  };
  const std::string started_with_length = R"({"data":{"contentLength":#},"event":"Started"} )";
  const std::string progress = R"({"data":{"chunkLength":#},"event":"Progress"} )";
  const std::string finished = R"({"event":"Finished"} )";
  // The order of events shows the steps. A bad status ends the download before Started. Finished
  // comes before the signature check, so the tampered package still reports it. An empty body
  // brings no chunk, hence neither Started nor Progress. The cut-off response announces its full
  // length but stops after 10 bytes.
  const Case cases[] = {
      {"one chunk with length", [](std::string p) { return Response::bytes(std::move(p)); },
       started_with_length + progress + finished + "ok: null"},
      {"not found", [](std::string) { return Response::with_status(404); },
       "error: Download request failed with status: 404"},
      {"cut off", [](std::string p) { return Response::bytes(std::move(p)).cut_after(10); },
       started_with_length + progress + "error: update request failed: transfer closed with # bytes remaining to read"},
      {"tampered", [](std::string p) { return Response::bytes(p + "x"); },
       started_with_length + progress + finished +
           "error: signature verification failed: the signature does not match the package"},
      {"empty", [](std::string) { return Response::bytes(""); },
       finished + "error: signature verification failed: the signature does not match the package"},
  };
  for (const auto& c : cases) {
    // The same version can be offered each time, as the running program stays at 25.3.6 even after
    // an install.
    offer("25.4.0", c.name, c.serve);
    ASSERT_EQ(check(), kEmptyUpdate) << c.name;
    EXPECT_EQ(install(), c.outcome) << c.name;
    // A failed install uses up the pending update just as a successful one does; another try needs
    // a new check.
    EXPECT_EQ(install(), "error: There is no pending update") << c.name;
  }
  // The first case alone succeeds and its name is the file's content. Finding it here shows that
  // the four failures left the installation alone.
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "one chunk with length");
}

TEST_F(UpdaterCommands, PendingUpdateOutlivesAFailedCheckAndYieldsToANewerOne) {
  offer("25.4.0", "first");
  ASSERT_EQ(check(), kEmptyUpdate);
  // The feed breaks after a good check. The error is reported, but the update found before stays
  // pending and is installed below.
  server_->route(kFeedPath, Response::text("not a release"));
  EXPECT_EQ(check(), "error: invalid release description: not a JSON object");
  EXPECT_TRUE(install().ends_with("ok: null"));
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "first");

  offer("25.4.0", "second");
  ASSERT_EQ(check(), kEmptyUpdate);
  // Checked without an install in between, so this update displaces "second", which is never
  // installed.
  offer("25.5.0", "third");
  ASSERT_EQ(check(), kEmptyUpdate);
  EXPECT_TRUE(install().ends_with("ok: null"));
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "third");
}

TEST_F(UpdaterCommands, CheckWaitsForARunningInstallAndAutoupdateDoesNot) {
  offer("25.4.0", "held", [](std::string p) { return Response::bytes(std::move(p)).held(); });
  ASSERT_EQ(check(), kEmptyUpdate);
  // Taken after the check, so the next request counted is the package download.
  const std::size_t before = server_->requests().size();
  const auto installing = backend_->invoke(
      "main", "install_update",
      Json{{"onEvent", "__CHANNEL__:1"}, {"installerPath", ""}, {"update", Json::parse(kUpdateArg)}});
  // Once the package is asked for, the install is under way and has the service's mutex. Without
  // this wait the check below might get in first.
  ASSERT_TRUE(server_->wait_for_requests(before + 1)) << "the package was never asked for";
  // call() waits for the answer while the download is still held, so a command that needed the
  // mutex would not return here.
  EXPECT_EQ(call("autoupdate"), "error: Autoupdate is used on Windows only");
  // Started with invoke, as waiting for the answer now would block before release() is reached.
  const auto checking = backend_->invoke("main", "check_update",
                                         Json{{"channel", "c"}, {"target", "t"}, {"currentVersion", "v"}});
  backend_->pump();
  EXPECT_FALSE(checking->ready());
  // The unchanged count shows that the check waits before it asks the feed, not merely for the
  // feed's reply.
  EXPECT_EQ(server_->requests().size(), before + 1);
  // Lets the package through; the install can then finish and give up the mutex to the waiting
  // check.
  server_->release();
  EXPECT_EQ(text(backend_->wait(installing)), "ok: null");
  EXPECT_EQ(text(backend_->wait(checking)), kEmptyUpdate);
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "held");
}

TEST_F(UpdaterCommands, EmptySlotAndBadEndpointAnswerTheirErrors) {
  // With an empty slot both commands answer an error of their own instead of reaching for a
  // service.
  replace_service(false);
  EXPECT_EQ(check(), "error: Failed to fetch update");
  EXPECT_EQ(install(), "error: Failed to install update");

  runtime_.block_on([](AppState& state) -> asio::awaitable<void> {
    auto guard = co_await state.updater_mutex.lock();
    // Creating the service accepts any text as endpoint; the bad URL shows up at the first check.
    state.updater_service.emplace(service::UpdaterService::Options{.endpoint = "no url"});
  }(state()));
  EXPECT_EQ(check(), "error: Invalid URL: Bad scheme");
}

TEST_F(UpdaterCommands, FailedSendsAreLoggedAndTheInstallGoesOn) {
  offer("25.4.0", "unseen", [](std::string p) { return Response::bytes(std::move(p)).chunked(2); });
  ASSERT_EQ(check(), kEmptyUpdate);
  // Begins after the check, so the events are those of the install.
  tracing::testing::ScopedCapture capture;
  // A channel whose page does not exist, so each send on it fails.
  const shell::Channel gone(std::weak_ptr<shell::Webview>(), 1, 0);
  // Calls the service directly, since a command would bring the channel of a living page. The
  // mutex is held across the whole install, and the pending update is the one that check() stored.
  const auto installed = runtime_.block_on([](AppState& state, shell::Channel channel) -> asio::awaitable<bool> {
    auto guard = co_await state.updater_mutex.lock();
    auto done = co_await state.updater_service->install_update(std::move(channel));
    co_return done.has_value();
  }(state(), gone));
  EXPECT_TRUE(installed);
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "unseen");
  std::vector<std::string> errors;
  for (const auto& event : capture.events())
    if (event.level == tracing::Level::error && event.target == "app_lib::service::updater")
      errors.push_back(event.message);
  // Two chunks give two Progress messages, so with Started and Finished four sends fail. Each is
  // logged and none stops the install.
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to send DownloadEvent::Started: channel is closed",
                                              "Failed to send DownloadEvent::Progress: channel is closed",
                                              "Failed to send DownloadEvent::Progress: channel is closed",
                                              "Failed to send DownloadEvent::Finished: channel is closed"}));
}

}  // namespace
}  // namespace vk::app::testing
