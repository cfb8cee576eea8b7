#include "lockdown-core/error.h"

namespace vk::lockdown_core {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string CoreError::message() const {
  return std::visit(
      Overloaded{
          [](const InternalError& e) { return "Internal error: " + e.text; },
          [](const OperationFailed& e) { return "Operation failed: " + e.text; },
          [](const lockdown_ipc::IpcError& e) { return "IPC operation failed: " + e.message(); },
      },
      value_);
}

lockdown_ipc::IpcError to_ipc_error(const CoreError& error) {
  return lockdown_ipc::IpcError::request_handling(error.message());
}

}  // namespace vk::lockdown_core
