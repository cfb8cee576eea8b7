#include "lockdown-ipc/framing.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/read.h"

namespace vk::lockdown_ipc {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderSize = 4;
// What a reader starts with: room for every short request and reply, and for the header of the
// next frame behind them.
constexpr std::size_t kInitialBuffer = 4096;

std::uint32_t frame_length(const unsigned char* header) {
  return std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16 |
         std::uint32_t{header[3]} << 24;
}

// Reads exactly `buffer.size()` bytes; an end of stream before that is "early eof".
asio::awaitable<std::expected<void, IpcError>> read_exactly(Stream& stream, asio::mutable_buffer buffer,
                                                            std::size_t* consumed) {
  auto [ec, n] = co_await asio::async_read(stream, buffer, kAsTuple);
  if (consumed) *consumed += n;
  if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  co_return std::expected<void, IpcError>{};
}

}  // namespace

void fit_whole_frames(Stream& stream) {
  asio::error_code ignored;
  stream.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kHeaderSize + MAX_PAYLOAD_LENGTH) + 4096),
                    ignored);
}

asio::awaitable<std::expected<void, IpcError>> write_message(Stream& stream, std::string_view payload,
                                                             std::string_view more) {
  const std::size_t size = payload.size() + more.size();
  const auto length = static_cast<std::uint32_t>(size);
  const std::array<unsigned char, 4> header{static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                            static_cast<unsigned char>(length >> 16),
                                            static_cast<unsigned char>(length >> 24)};
  // One gathered write puts the length and the payload on the stream with a single system call
  // when the socket takes it all, and then the frame is done without waiting on the event loop.
  // What the socket did not take goes out asynchronously.
  std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(payload), asio::buffer(more)};
  const std::size_t total = header.size() + size;
  asio::error_code ec;
  if (!stream.non_blocking()) stream.non_blocking(true, ec);
  std::size_t written = ec ? 0 : stream.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && written < total) {
    for (std::size_t skip = written; auto& buffer : buffers) {
      const std::size_t k = std::min(skip, buffer.size());
      buffer += k;
      skip -= k;
    }
    auto [error, n] = co_await asio::async_write(stream, buffers, kAsTuple);
    ec = error;
    written += n;
  }
  if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  if (written < total) co_return std::unexpected(IpcError(IoError::from_kind(IoErrorKind::WriteZero)));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<std::string, IpcError>> read_message(Stream& stream, std::size_t* consumed) {
  std::array<unsigned char, 4> header{};
  if (auto read = co_await read_exactly(stream, asio::buffer(header), consumed); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  const std::uint32_t length = frame_length(header.data());
  if (length > MAX_PAYLOAD_LENGTH) co_return std::unexpected(IpcError::deserialization("Request too large"));
  auto payload = co_await runtime::read_announced(stream, length, consumed);
  if (!payload) co_return std::unexpected(IpcError(IoError::from_code(payload.error())));
  co_return std::move(*payload);
}

asio::awaitable<std::expected<std::string_view, IpcError>> FrameReader::read(Stream& stream) {
  for (;;) {
    const std::size_t held = end_ - begin_;
    std::size_t needed = kHeaderSize;
    if (held >= kHeaderSize) {
      const std::uint32_t length = frame_length(reinterpret_cast<const unsigned char*>(&buffer_[begin_]));
      if (length > MAX_PAYLOAD_LENGTH) co_return std::unexpected(IpcError::deserialization("Request too large"));
      needed += length;
      if (held >= needed) {
        const std::string_view payload(&buffer_[begin_ + kHeaderSize], length);
        begin_ += needed;
        co_return payload;
      }
    }
    make_room(needed);
    // As many bytes as the socket holds and the buffer takes: the rest of this frame, and what
    // follows it.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&buffer_[end_], capacity_ - end_), kAsTuple);
    end_ += n;
    if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  }
}

void FrameReader::make_room(std::size_t needed) {
  const std::size_t held = end_ - begin_;
  if (held == 0) begin_ = end_ = 0;
  if (end_ < capacity_ && capacity_ - begin_ >= needed) return;
  // Growing only a full buffer keeps it within twice the bytes that arrived.
  std::size_t capacity = capacity_;
  if (capacity == 0) {
    capacity = kInitialBuffer;
  } else if (held == capacity_) {
    capacity = std::min(capacity_ * 2, std::max(needed, kInitialBuffer));
  }
  if (capacity != capacity_) {
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (held > 0) std::memcpy(grown.get(), &buffer_[begin_], held);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), &buffer_[begin_], held);
  }
  begin_ = 0;
  end_ = held;
}

void FrameReader::shrink() {
  if (inside_frame() || capacity_ <= kInitialBuffer) return;
  buffer_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace vk::lockdown_ipc
