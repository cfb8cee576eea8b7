#include <gtest/gtest.h>

#include "grpc-client/network_manager.h"
#include "runtime/runtime.h"

namespace vk::grpc_client {
namespace {

TEST(Region, NamesAreExact) {
  EXPECT_EQ(region_from_name("EU"), Region::Eu);
  EXPECT_EQ(region_from_name("US"), Region::Us);
  EXPECT_EQ(region_from_name("Staging"), Region::Staging);
  EXPECT_EQ(region_from_name("Dev"), Region::Dev);
  for (const char* wrong : {"eu", "Eu", "EU ", "staging", ""}) EXPECT_FALSE(region_from_name(wrong)) << wrong;
  EXPECT_EQ(region_host(Region::Staging), "staging");
}

TEST(StaticManager, IsCreatedOnceForConcurrentCallers) {
  reset_static_manager();
  runtime::Runtime rt(4);
  std::vector<runtime::JoinHandle<ManagerHandle>> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(rt.spawn(static_manager()));
  const ManagerHandle first = rt.block_on(static_manager());
  for (auto& handle : handles) {
    auto joined = rt.block_on(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->get(), first.get());
  }
  rt.block_on([](ManagerHandle m) -> asio::awaitable<void> {
    auto manager = co_await m->lock();
    EXPECT_EQ(manager->region(), Region::Eu);
    EXPECT_FALSE(manager->access_token());
  }(first));
}

}  // namespace
}  // namespace vk::grpc_client
