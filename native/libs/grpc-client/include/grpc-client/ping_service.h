#pragma once
// The connectivity ping: every 5 s a ping of the intserver service, reported to the frontend as
// the event "network_ping". The ping client comes with the backend connection; until then
// `start` starts nothing.

#include <memory>

namespace vk::shell {
class App;
}

namespace vk::grpc_client {

class PingService {
 public:
  // Spawns the ping task on the current runtime and returns at once; cannot fail.
  static void start(std::shared_ptr<shell::App> app);
};

}  // namespace vk::grpc_client
