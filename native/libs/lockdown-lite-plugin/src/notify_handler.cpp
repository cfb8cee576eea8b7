#include "lockdown-lite-plugin/notify_handler.h"

namespace vk::lockdown_lite_plugin {

asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> NotifyHandler::handle_request(
    lockdown_ipc::IpcRequest) {
  co_return lockdown_ipc::IpcReply::success();
}

}  // namespace vk::lockdown_lite_plugin
