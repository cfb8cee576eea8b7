#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "protocol-client/methods.h"

namespace vk::grpc_client::testing {
namespace {

using Budget = BackendTest;

// On the real clock: a backend that stays unavailable is retried for about 10 s, no longer.
TEST_F(Budget, AnUnavailableBackendIsRetriedForTenSeconds) {
  backend->script(protocol::kCheckDeprecationPath,
                  std::vector<Reply>(100, Reply::status(grpc::StatusCode::UNAVAILABLE, "down")));
  NetworkManager manager;
  ASSERT_TRUE(run(manager.create_authenticated_client("t")));
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(manager.query_authenticated_client(
      CheckDeprecationRequest{}, [](AssignmentServiceClient& client, CheckDeprecationRequest request) {
        return client.check_deprecation(request, asio::use_awaitable);
      }));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The waits are drawn at random: the last attempt starts within 10 s, after at least ~5 s of
  // waits (every wait at its shortest, half its interval).
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_GE(backend->calls().size(), 5U);
}

}  // namespace
}  // namespace vk::grpc_client::testing
