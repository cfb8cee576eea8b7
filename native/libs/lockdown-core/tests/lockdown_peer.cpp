// One end of the lockdown in a process of its own, for the tests that kill it mid-lockdown:
//
//   lockdown_peer executor <socket folder> <data folder> <work factor>
//       serves the operation executor with the built-in measures on "lockdown_lite_ipc", with its
//       recovery log "qz_recovery_log" in the data folder;
//   lockdown_peer notify <socket folder>
//       serves "lockdown_notify_ipc" and answers every request with success.
//
// Either serves until it is killed; it exits with 2 on wrong arguments and 1 when it cannot serve.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lockdown-core/executor_config.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "runtime/runtime.h"

namespace {

using namespace vk;

asio::awaitable<std::string> serve_executor(std::filesystem::path data, int work_factor) {
  lockdown_core::OperationExecutorConfig config{.folder = std::move(data),
                                                .endpoint_name = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT),
                                                .recovery_log_file = "qz_recovery_log",
                                                .recovery_log_work_factor = work_factor};
  auto server = co_await lockdown_core::OperationExecutorConfig::create(std::move(config));
  if (!server) co_return server.error().message();
  auto served = co_await server->start();
  co_return served ? std::string("the executor stopped serving") : served.error().message();
}

asio::awaitable<std::string> serve_notifications() {
  lockdown_ipc::IpcServer server{std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT)};
  auto served = co_await server.start();
  co_return served ? std::string("the notification endpoint stopped serving") : served.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool executor = args.size() == 4 && args[0] == "executor";
  const bool notify = args.size() == 2 && args[0] == "notify";
  if (!executor && !notify) {
    std::fprintf(stderr, "usage: lockdown_peer executor <sockets> <data> <work factor> | notify <sockets>\n");
    return 2;
  }
  lockdown_ipc::set_socket_directory(args[1]);
  runtime::Runtime runtime{2};
  const std::string ended = executor ? runtime.block_on(serve_executor(args[2], std::stoi(args[3])))
                                     : runtime.block_on(serve_notifications());
  std::fprintf(stderr, "lockdown_peer: %s\n", ended.c_str());
  return 1;
}
