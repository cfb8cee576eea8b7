// The application as main runs it and ends it, on the headless back end, with one of its page's
// calls in flight when a signal ends the loop. The page, on a thread of its own, starts two
// lockdown operations whose measures leave roll-back operations for the recovery log (slow
// writes, so that some are still queued at the end), then a third whose announcement the
// notification endpoint never answers: this program takes the endpoint over from the
// application and holds that announcement. The page then fills the event log's stalled pipe
// and creates the file named by the first argument; the test sends the signal. Before that, a
// child web view and frames inside the main page call commands they may not, 100 times each, and
// the page queries the backend, which refuses every connection, 3 times.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper_program.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "measures.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shell/headless.h"
#include "startup.h"
#include "test-files/test_files.h"
#include "tracing/tracing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vk::app::testing::answered;
using vk::app::testing::give_up;
using vk::app::testing::wait_for;
using vk::lockdown_ipc::IpcReply;
using vk::lockdown_ipc::IpcRequest;

constexpr std::int64_t kStarted[] = {1006, 1007};
constexpr std::int64_t kHeld = 1004;
constexpr std::string_view kChild = "tool";
constexpr int kRefusedCalls = 100;  // of each kind
constexpr int kOfflineQueries = 3;
constexpr int kSlowWrites = 16;  // the recovery log's scrypt work factor: a good part of a second

// Answers every request at once, except the held operation's announcement.
class HoldingEndpoint : public vk::lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<std::expected<IpcReply, vk::lockdown_ipc::IpcError>> handle_request(IpcRequest request) override {
    const auto* run = std::get_if<IpcRequest::RunOperation>(&request.value());
    if (run && run->operation.id() == kHeld) {
      held = true;
      co_await vk::runtime::sleep(24h);
    }
    co_return IpcReply::success();
  }
  std::atomic<bool> held{false};
};

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::shared_ptr<vk::shell::PendingAnswer> run_operation(vk::shell::HeadlessBackend& backend, std::int64_t id) {
  return backend.invoke("main", "plugin:lockdown-lite|run",
                        vk::shell::Json{{"orgId", 1}, {"studentId", 2}, {"operationId", id}});
}

// A child web view whose page calls an application command many times, and frames inside the
// main page that call one: each call is refused, the first of each kind logged in full and the
// rest held back within the minute, to be counted in the log at the application's end.
void refuse_page_calls(vk::shell::HeadlessBackend& backend) {
  const vk::shell::Json child{{"label", kChild},
                              {"url", "https://tool.invalid/"},
                              {"displayMode", "FullScreen"},
                              {"navigationRestriction", "SinglePage"},
                              {"top", 0},
                              {"allowTextCopy", false},
                              {"allowContentDownload", false}};
  const auto opened = backend.invoke("main", "open_webview",
                                     vk::shell::Json{{"onEvent", "__CHANNEL__:1"}, {"payload", child}});
  wait_for([&] { return opened->ready(); }, "the child web view to open");
  if (const auto got = opened->get(); !got || !*got) give_up("the child web view did not open");
  std::vector<std::shared_ptr<vk::shell::PendingAnswer>> refused;
  for (int call = 0; call < kRefusedCalls; ++call) {
    refused.push_back(backend.invoke(kChild, "clear_metadata", vk::shell::Json::object()));
    refused.push_back(backend.invoke("main", "clear_metadata", vk::shell::Json::object(), vk::shell::Frame::Sub));
  }
  for (const auto& answer : refused) {
    wait_for([&] { return answer->ready(); }, "a refused call's answer");
    if (const auto got = answer->get(); !got || *got) give_up("a page call that should be refused was not");
  }
}

// Backend queries while the backend refuses every connection: the network manager's failure
// lines are logged in full by the first and only counted after it, to be counted in the log at
// the application's end.
void query_refusing_backend(vk::shell::HeadlessBackend& backend) {
  for (int query = 0; query < kOfflineQueries; ++query) {
    const auto answer = backend.invoke("main", "check_version_deprecation",
                                       vk::shell::Json{{"examId", 1}, {"studentEmail", "student@school.invalid"}});
    wait_for([&] { return answer->ready(); }, "a backend query's answer");
  }
}

void drive_page(vk::runtime::Runtime& runtime, vk::shell::HeadlessBackend& backend, const fs::path& ready) {
  const std::string notify(vk::lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  wait_for([&] { return backend.headless_webview("main") && answered(runtime, notify, IpcRequest::Ping{}); },
           "the main page and the notification endpoint");
  const auto socket = vk::lockdown_ipc::socket_path(notify);
  const ino_t application_socket = inode_of(socket);
  auto holding = std::make_shared<HoldingEndpoint>();
  auto server = std::make_shared<vk::lockdown_ipc::IpcServer>(notify);
  server->register_handler(holding);
  runtime.spawn_detached([](std::shared_ptr<vk::lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
    (void)co_await server->start();
  }(server));
  wait_for([&] { return inode_of(socket) != application_socket && answered(runtime, notify, IpcRequest::Ping{}); },
           "the notification endpoint taken over");

  for (const std::int64_t id : kStarted) {
    const auto answer = run_operation(backend, id);
    wait_for([&] { return answer->ready(); }, "operation " + std::to_string(id) + " to start");
    if (const auto got = answer->get(); !got || !*got) give_up("operation " + std::to_string(id) + " did not start");
  }
  (void)run_operation(backend, kHeld);
  wait_for([&] { return holding->held.load(); }, "the held announcement");
  refuse_page_calls(backend);
  query_refusing_backend(backend);

  // More than the stalled pipe holds: what is logged from here on waits in the writer.
  for (int line = 0; line < 32; ++line)
    VK_INFO("end_helper", "the page waits", vk::tracing::field("filler", std::string(200, 'x')));
  std::FILE* marker = std::fopen(ready.c_str(), "w");
  if (!marker) give_up("cannot create " + ready.string());
  std::fclose(marker);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) give_up("usage: end_helper <file to create once the page's call is in flight>");
  ::umask(077);
  vk::runtime::ignore_broken_pipe();
  vk::runtime::Runtime runtime;
  const auto entered = runtime.enter();
  auto backend = std::make_shared<vk::shell::HeadlessBackend>();
  std::thread page([&runtime, &backend, ready = fs::path(argv[1])] { drive_page(runtime, *backend, ready); });
  const int status = vk::app::run({.make_backend = [backend] { return backend; },
                                   .lockdown_lite = {.handlers = vk::lockdown_lite_plugin::testing::recorded_handlers(),
                                                     .recovery_log_work_factor = kSlowWrites}});
  page.join();
  std::fflush(nullptr);
  std::_Exit(status);
}
