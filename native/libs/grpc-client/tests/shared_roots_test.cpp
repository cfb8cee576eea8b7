// Backend channels without a test authority trust the system's roots and the built-in root,
// through the one certificate store gRPC keeps for the whole process when it can hold exactly
// those. Each roots test runs in a process of its own (one ctest entry each): that store is built
// once, from the first roots a channel is made with, and a roots file named for gRPC itself
// replaces it. The library test runs before the first of them, in the same process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <grpc/grpc.h>

#include "fake_backend/fake_backend.h"
#include "grpc-client/channel.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"

namespace vk::grpc_client {
namespace {

using fake_backend::FakeBackend;

// gRPC stops its library when its last object is gone. A rebuild whose channels all fail leaves
// no object; the library stays started all the same, so the next rebuild does not start it again.
// First in the file: no other gRPC object may be alive in the process.
TEST(GrpcLibrary, StaysStartedWhenEveryChannelFailed) {
  runtime::Runtime rt(2);
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    // Roots of its own, so that gRPC's shared store is left to the test that follows.
    auto refused = rt.block_on(create_channel("https://127.0.0.1:1", {.roots = std::string(built_in_root())}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to connect to channel");
  }
  // A failed channel holds the library until its first reconnection wait (about a second) is
  // over; gRPC then stops on a thread of its own.
  const auto watched_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < watched_until) {
    ASSERT_TRUE(grpc_is_initialized()) << "the library stopped after the failed channels";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Where gRPC's own roots-file variable points.
enum class GrpcRootsFile { Unset, TheSystemRoots, Another };

// The threads of this process, from /proc/self/status.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

void trusts_the_system_roots_alone_and_follows_their_change(GrpcRootsFile grpc_file) {
  test_files::TempDir dir;
  const auto roots = dir / "roots.pem", other = dir / "other.pem";
  // gRPC reads its roots-file variable from the environment, which no other thread may be reading
  // while it changes (glibc's setenv is not safe against getenv): it is set before gRPC starts.
  if (grpc_file != GrpcRootsFile::Unset) {
    ASSERT_EQ(thread_count(), 1) << "a case that names a roots file for gRPC needs a process of its own";
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (grpc_file == GrpcRootsFile::Another ? other : roots).c_str(), 1);
  } else {
    ASSERT_EQ(std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"), nullptr) << "its ctest entry unsets it";
  }
  set_test_variable("SSL_CERT_FILE", roots.string());
  auto first = FakeBackend::start();
  ASSERT_TRUE(first) << first.error();
  auto second = FakeBackend::start();
  ASSERT_TRUE(second) << second.error();
  // The system's roots are the first backend's authority and the built-in root, as a system's
  // bundle holds it: gRPC's own store, built from that bundle, then holds the backend's roots.
  const std::string isrg(built_in_root());
  test_files::write_file(roots, (*first)->ca_certificate() + isrg);
  test_files::write_file(other, (*second)->ca_certificate());
  runtime::Runtime rt(2);

  // Several channels, so that later ones connect with the store the first one built.
  for (int channel = 0; channel < 3; ++channel) {
    auto connected = rt.block_on(create_channel((*first)->uri(), {}));
    EXPECT_TRUE(connected) << "channel " << channel << ": " << connected.error().debug();
  }
  auto refused = rt.block_on(create_channel((*second)->uri(), {}));
  ASSERT_FALSE(refused) << "a backend whose authority is not among the system's roots was trusted";
  EXPECT_EQ(refused.error().message(), "Failed to connect to channel");
  // Roots given for one channel replace the system's for it.
  auto own_roots = rt.block_on(create_channel((*second)->uri(), {.roots = (*second)->ca_certificate()}));
  EXPECT_TRUE(own_roots) << own_roots.error().debug();

  // The system's roots change: from now on the channels trust the new ones, and only them.
  test_files::write_file(roots, isrg + (*second)->ca_certificate());
  auto now_trusted = rt.block_on(create_channel((*second)->uri(), {}));
  EXPECT_TRUE(now_trusted) << now_trusted.error().debug();
  auto no_longer = rt.block_on(create_channel((*first)->uri(), {}));
  EXPECT_FALSE(no_longer) << "a backend whose authority left the system's roots was still trusted";

  clear_test_variable("SSL_CERT_FILE");
}

TEST(SharedRoots, WithoutARootsFileForGrpc) {
  trusts_the_system_roots_alone_and_follows_their_change(GrpcRootsFile::Unset);
}

TEST(SharedRoots, WithTheSystemRootsNamedForGrpc) {
  trusts_the_system_roots_alone_and_follows_their_change(GrpcRootsFile::TheSystemRoots);
}

TEST(SharedRoots, WithAnotherRootsFileNamedForGrpc) {
  trusts_the_system_roots_alone_and_follows_their_change(GrpcRootsFile::Another);
}

}  // namespace
}  // namespace vk::grpc_client
