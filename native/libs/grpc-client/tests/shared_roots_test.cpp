// Backend channels without a test authority trust the system's roots through the one certificate
// store gRPC keeps for the whole process. This runs in a process of its own: that store is built
// once, from the first roots a channel is made with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_backend/fake_backend.h"
#include "grpc-client/channel.h"
#include "runtime/runtime.h"

namespace vk::grpc_client {
namespace {

using fake_backend::FakeBackend;

TEST(SharedRoots, BackendChannelsTrustTheSystemRootsAndNothingElse) {
  // A roots file named for gRPC itself would make every channel bring its own roots.
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  auto trusted = FakeBackend::start();
  ASSERT_TRUE(trusted) << trusted.error();
  auto other = FakeBackend::start();
  ASSERT_TRUE(other) << other.error();
  // The system's roots are the trusted backend's authority alone.
  const auto roots = std::filesystem::temp_directory_path() / ("vk-shared-roots-" + std::to_string(::getpid()));
  std::ofstream(roots) << (*trusted)->ca_certificate();
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  runtime::Runtime rt(2);

  // Several channels, so that later ones connect with the store the first one built.
  for (int channel = 0; channel < 3; ++channel) {
    auto connected = rt.block_on(create_channel((*trusted)->uri(), {}));
    EXPECT_TRUE(connected) << "channel " << channel << ": " << connected.error().debug();
  }
  auto refused = rt.block_on(create_channel((*other)->uri(), {}));
  ASSERT_FALSE(refused) << "a backend whose authority is not among the system's roots was trusted";
  EXPECT_EQ(refused.error().message(), "Failed to connect to channel");
  // Roots given for one channel replace the shared ones for it.
  auto own_roots = rt.block_on(create_channel((*other)->uri(), {.roots = (*other)->ca_certificate()}));
  EXPECT_TRUE(own_roots) << own_roots.error().debug();

  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(roots);
}

}  // namespace
}  // namespace vk::grpc_client
