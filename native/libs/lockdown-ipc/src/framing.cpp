#include "lockdown-ipc/framing.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vk::lockdown_ipc {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads exactly `buffer.size()` bytes; an end of stream before that is "early eof".
asio::awaitable<std::expected<void, IpcError>> read_exactly(Stream& stream, asio::mutable_buffer buffer,
                                                            std::size_t* consumed) {
  auto [ec, n] = co_await asio::async_read(stream, buffer, kAsTuple);
  if (consumed) *consumed += n;
  if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  co_return std::expected<void, IpcError>{};
}

}  // namespace

asio::awaitable<std::expected<void, IpcError>> write_message(Stream& stream, std::string_view payload,
                                                             std::string_view more) {
  const std::size_t size = payload.size() + more.size();
  const auto length = static_cast<std::uint32_t>(size);
  const std::array<unsigned char, 4> header{
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  // One gathered write puts the length and the payload on the stream with a single system call
  // when the socket takes it all; it carries on with the remainder otherwise.
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(payload), asio::buffer(more)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kAsTuple);
  if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  if (n < header.size() + size) co_return std::unexpected(IpcError(IoError::from_kind(IoErrorKind::WriteZero)));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<std::string, IpcError>> read_message(Stream& stream, std::size_t* consumed) {
  std::array<unsigned char, 4> header{};
  if (auto read = co_await read_exactly(stream, asio::buffer(header), consumed); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > MAX_PAYLOAD_LENGTH) co_return std::unexpected(IpcError::deserialization("Request too large"));
  std::string payload(length, '\0');
  if (length == 0) co_return payload;
  if (auto read = co_await read_exactly(stream, asio::buffer(payload), consumed); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  co_return payload;
}

}  // namespace vk::lockdown_ipc
