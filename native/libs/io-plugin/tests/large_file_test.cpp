// A file past the 2 GiB that a 32-bit count can hold, read through `read_to_base64`: its whole
// base64 text comes back. It holds about 5 GiB at its peak, hence a suite of its own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_fixture.h"
#include "io-plugin/command.h"
#include "io-plugin/endpoint/external_disk.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::io_plugin {
namespace {

using namespace vk::io_plugin::testing;

TEST(LargeFile, ABase64ReadPastTwoGibibytesIsWhole) {
  Disks disks;
  const fs::path stick = disks.plug("STICK");
  // 2^31 + 1 bytes, a multiple of three: zeros (a sparse file), then "end".
  constexpr off_t kSize = (off_t{1} << 31) + 1;
  {
    const int fd = ::open((stick / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
    ::close(fd);
  }
  runtime::Runtime runtime(2);
  IOState state(disks.reader(), runtime::default_clock());
  const Uuid id = Uuid::random_v4();
  state.endpoint_factory.add_endpoint(std::make_shared<ExternalDisk>(id, stick.string(), disks.reader()));

  auto read = runtime.block_on(read_to_base64(state, {id.to_string()}, "big"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  const std::string& text = read->front().second;
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kSize / 3 * 4));
  EXPECT_EQ(text.substr(0, 8), "AAAAAAAA");
  EXPECT_EQ(text.substr(text.size() - 8), "AAAAZW5k");
}

}  // namespace
}  // namespace vk::io_plugin
