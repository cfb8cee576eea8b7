// The program as its main runs it (run_program), with a lockdown that its own process starts, as
// its page's run_all starts one: only the application's own process reaches its lockdown. Once
// the file named by the first argument exists, a thread of the program announces two measures of
// the default lockdown whose effect the stand-in shows (the sleep blocker and the text-replacement
// blocker) on "lockdown_notify_ipc", then runs them on "lockdown_lite_ipc". A failure there ends
// the program with status 2.

#include <filesystem>
#include <string>
#include <thread>

#include "helper_program.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-ipc/client_manager.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace {

namespace fs = std::filesystem;
using vk::app::testing::answered;
using vk::app::testing::give_up;
using vk::app::testing::wait_for;
using vk::lockdown_ipc::IpcRequest;

constexpr std::int64_t kMeasures[] = {1007, 1006};

void start_lockdown(const fs::path& start) {
  vk::runtime::Runtime runtime(1);
  wait_for([&] { return fs::exists(start); }, start.string());
  const std::string notify(vk::lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  wait_for([&] { return answered(runtime, notify, IpcRequest::Ping{}); }, "the notification endpoint");
  const auto defaults = vk::lockdown_core::hardcoded_default_operations();
  if (!defaults) give_up("no default operations");
  for (const std::string& endpoint : {notify, std::string(vk::lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)})
    for (const std::int64_t id : kMeasures)
      if (!answered(runtime, endpoint, IpcRequest::RunOperation{defaults->at(id)}))
        give_up(endpoint + " did not take operation " + std::to_string(id));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) give_up("usage: lockdown_helper <file whose existence starts the lockdown>");
  std::thread(start_lockdown, fs::path(argv[1])).detach();
  vk::app::run_program({.make_backend = vk::shell::make_gtk_backend});
}
