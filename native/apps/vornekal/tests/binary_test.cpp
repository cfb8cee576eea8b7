// The built application executable: nothing in it lets the environment add a trusted authority.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string application_bytes() {
  std::ifstream in(VK_APP_BINARY, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ApplicationBinary, HoldsNoTraceOfTheTestTrustAnchor) {
  const std::string bytes = application_bytes();
  ASSERT_GT(bytes.size(), 1'000'000U) << "could not read " << VK_APP_BINARY;
  // The scan finds the names of variables the application does read.
  EXPECT_NE(bytes.find("ASSIGNMENT_GRPC_SERVER_URI"), std::string::npos);
  EXPECT_EQ(bytes.find("VK_TEST_TRUST_ANCHOR"), std::string::npos);
  EXPECT_EQ(bytes.find("vk-test-anchor"), std::string::npos);
}

}  // namespace
