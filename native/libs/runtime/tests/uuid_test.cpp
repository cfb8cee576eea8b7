/*
 * Checks which text forms parse to the same UUID, which are refused, how one is printed, and the
 * fixed bits of a random one.
 */
#include "runtime/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vk::runtime {
namespace {

TEST(Uuids, StandardTextForms) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The refused ones are a digit short, have a wrong separator, put braces around the form without
  // hyphens, or are empty.
  const std::pair<std::string, bool> cases[] = {
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},   {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true}, {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},   {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},    {"", false},
  };
  for (const auto& [text, valid] : cases) {
    const auto parsed = Uuid::parse(text);
    EXPECT_EQ(parsed.has_value(), valid) << text;
    if (valid) {
      EXPECT_EQ(*parsed, id) << text;
    }
  }
  EXPECT_EQ(id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  const Uuid random = Uuid::random_v4();
  EXPECT_EQ(random.bytes[6] >> 4, 4);
  // The top two bits are binary 10, so this byte lies between 0x80 and 0xBF.
  EXPECT_EQ(random.bytes[8] >> 6, 2);
}

}  // namespace
}  // namespace vk::runtime
