// One end of the lockdown in a process of its own, for the tests that kill it mid-lockdown:
//
//   lockdown_peer executor <socket folder> <peer> <data folder> <work factor>
//       serves the operation executor with the built-in measures on "lockdown_lite_ipc", with its
//       recovery log "qz_recovery_log" in the data folder;
//   lockdown_peer notify <socket folder> <peer>
//       serves "lockdown_notify_ipc" and answers every request with success.
//
// Either serves its own process and the process whose id is <peer> (the test's), whose server its
// own clients take; it serves until it is killed, and exits with 2 on wrong arguments and 1 when
// it cannot serve.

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

asio::awaitable<std::string> serve_executor(pid_t peer, std::filesystem::path data, int work_factor) {
  lockdown_core::OperationExecutorConfig config{.folder = std::move(data),
                                                .endpoint_name = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT),
                                                .recovery_log_file = "qz_recovery_log",
                                                .named_peers = {peer},
                                                .recovery_log_work_factor = work_factor};
  auto server = co_await lockdown_core::OperationExecutorConfig::create(std::move(config));
  if (!server) co_return server.error().message();
  auto served = co_await server->start();
  co_return served ? std::string("the executor stopped serving") : served.error().message();
}

asio::awaitable<std::string> serve_notifications(pid_t peer) {
  lockdown_ipc::IpcServerConfig config{std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT)};
  config.named_peers = {peer};
  lockdown_ipc::IpcServer server{std::move(config)};
  auto served = co_await server.start();
  co_return served ? std::string("the notification endpoint stopped serving") : served.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool executor = args.size() == 5 && args[0] == "executor";
  const bool notify = args.size() == 3 && args[0] == "notify";
  if (!executor && !notify) {
    std::fprintf(stderr,
                 "usage: lockdown_peer executor <sockets> <peer> <data> <work factor> | notify <sockets> <peer>\n");
    return 2;
  }
  lockdown_ipc::set_socket_directory(args[1]);
  const pid_t peer = std::stoi(args[2]);
  // The executor's reports go to the peer's notification endpoint.
  lockdown_ipc::AsyncClientManager::configure({.named_servers = {peer}});
  runtime::Runtime runtime{2};
  const std::string ended = executor ? runtime.block_on(serve_executor(peer, args[3], std::stoi(args[4])))
                                     : runtime.block_on(serve_notifications(peer));
  std::fprintf(stderr, "lockdown_peer: %s\n", ended.c_str());
  return 1;
}
