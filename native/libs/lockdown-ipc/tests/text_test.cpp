#include <gtest/gtest.h>

#include "lockdown-ipc/reply.h"

namespace vk::lockdown_ipc {
namespace {

struct ReplyCase {
  std::string text;
  std::expected<IpcReply, IpcError> expected;
};

TEST(ReplyText, Decodes) {
  const auto invalid = std::unexpected(IpcError::deserialization("Invalid IPC request format"));
  const ReplyCase cases[] = {
      {"Success:", IpcReply::success()},
      {"Success:ok", IpcReply::success("ok")},
      {"Error:", IpcReply::error()},
      {"Error:Invalid request format", IpcReply::error("Invalid request format")},
      {"Success:a:b\nc", IpcReply::success("a:b\nc")},
      {"Succ", invalid},
      {"error:x", invalid},
      {"", invalid},
      {" Success:", invalid},
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(IpcReply::deserialize(c.text), c.expected) << c.text;
}

TEST(ReplyText, Encodes) {
  EXPECT_EQ(IpcReply::success().serialize(), "Success:");
  EXPECT_EQ(IpcReply::success("").serialize(), "Success:");
  EXPECT_EQ(IpcReply::success("ok").serialize(), "Success:ok");
  EXPECT_EQ(IpcReply::error().serialize(), "Error:");
  EXPECT_EQ(IpcReply::error("x:\"y\"\n").serialize(), "Error:x:\"y\"\n");
  EXPECT_EQ(IpcReply::deserialize(IpcReply::success("").serialize()), IpcReply::success());
}

TEST(ReplyText, RejectsBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"Success:\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"Error:\xc3", "incomplete utf-8 byte sequence from index 6"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, message] : cases) {
    EXPECT_EQ(IpcReply::deserialize(bytes), std::unexpected(IpcError::deserialization(message))) << message;
  }
  EXPECT_EQ(IpcReply::deserialize("Success:\xc3\xa9\xf0\x9f\x98\x80"), IpcReply::success("\xc3\xa9\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace vk::lockdown_ipc
