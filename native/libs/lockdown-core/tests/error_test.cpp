#include "lockdown-core/error.h"

#include <gtest/gtest.h>

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::IpcError;

TEST(CoreError, ConvertsIntoRequestHandlingWithItsMessage) {
  const std::pair<CoreError, std::string> cases[] = {
      {CoreError::internal_error("reply text"), "Internal error: reply text"},
      {CoreError::operation_failed(""), "Operation failed: "},
      {CoreError::ipc_error(IpcError::connection("Read timeout")), "IPC operation failed: Connection error: Read timeout"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(to_ipc_error(error), IpcError::request_handling(message));
  }
  EXPECT_EQ(to_ipc_error(CoreError::internal_error("x")).message(), "Request handling error: Internal error: x");
}

}  // namespace
}  // namespace vk::lockdown_core
