#include "grpc-client/ping_service.h"

namespace vk::grpc_client {

void PingService::start(std::shared_ptr<shell::App>) {}

}  // namespace vk::grpc_client
