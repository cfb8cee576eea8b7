#pragma once
// Reading a payload whose length a peer announced before sending it.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

namespace vk::runtime {

// Reads `length` bytes into a text that grows only as they arrive (from 4 KiB, doubling), so that
// a peer that announces a long payload and sends little of it costs little. `consumed`, when
// given, counts the bytes taken from the stream, also when the read fails.
template <class AsyncReadStream>
asio::awaitable<std::expected<std::string, asio::error_code>> read_announced(AsyncReadStream& stream,
                                                                             std::size_t length,
                                                                             std::size_t* consumed = nullptr) {
  constexpr std::size_t kFirstSize = 4096;
  std::string bytes;
  while (bytes.size() < length) {
    const std::size_t done = bytes.size();
    bytes.resize(std::min(length, std::max(kFirstSize, done * 2)));
    const asio::mutable_buffer rest(bytes.data() + done, bytes.size() - done);
    auto [ec, n] = co_await asio::async_read(stream, rest, asio::experimental::as_tuple(asio::use_awaitable));
    if (consumed) *consumed += n;
    if (ec) co_return std::unexpected(ec);
  }
  co_return bytes;
}

}  // namespace vk::runtime
