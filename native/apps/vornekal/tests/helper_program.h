#pragma once
// What the programs that run the application in a process of their own for a test share: giving
// up with status 2 and the reason on standard error, waits with a generous deadline, and one
// request to a lockdown endpoint.

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "lockdown-ipc/client.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"

namespace vk::app::testing {

[[noreturn]] inline void give_up(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::fflush(nullptr);
  std::_Exit(2);
}

// Polls `done` until it holds; gives up naming `what` after a generous deadline.
inline void wait_for(const std::function<bool()>& done, const std::string& what) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + test_files::wait_limit(120s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) give_up("waited too long for " + what);
    std::this_thread::sleep_for(10ms);
  }
}

// One request on a connection of its own; whether the endpoint answered with success.
inline bool answered(runtime::Runtime& runtime, std::string endpoint, lockdown_ipc::IpcRequest request) {
  return runtime.block_on([](std::string endpoint, lockdown_ipc::IpcRequest request) -> asio::awaitable<bool> {
    auto client = co_await lockdown_ipc::IpcClient::connect(std::move(endpoint));
    if (!client) co_return false;
    const auto reply = co_await client->send_request(std::move(request));
    co_return reply && reply->is_success();
  }(std::move(endpoint), std::move(request)));
}

}  // namespace vk::app::testing
