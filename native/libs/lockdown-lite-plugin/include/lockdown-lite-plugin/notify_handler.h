#pragma once
// The handler of the endpoint "lockdown_notify_ipc", to which the lockdown's operations report.
// Tracking the operations and turning their reports into frontend events comes with the
// lockdown bridge; until then every request is answered with a plain success.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "lockdown-ipc/server.h"

namespace vk::shell {
class App;
}

namespace vk::lockdown_lite_plugin {

class NotifyHandler : public lockdown_ipc::RequestHandler {
 public:
  explicit NotifyHandler(std::weak_ptr<shell::App> app) : app_(std::move(app)) {}

  asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> handle_request(
      lockdown_ipc::IpcRequest request) override;

 private:
  std::weak_ptr<shell::App> app_;
};

}  // namespace vk::lockdown_lite_plugin
