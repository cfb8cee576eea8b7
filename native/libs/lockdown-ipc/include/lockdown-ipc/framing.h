// Frames on a local stream socket: a 4-byte little-endian length, then that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_ipc {

using Stream = asio::local::stream_protocol::socket;

// The largest payload a reader accepts; writers do not apply the limit.
inline constexpr std::uint32_t MAX_PAYLOAD_LENGTH = 1'048'576;

// Writes one frame whose payload is `payload` followed by `more`, so that a header and a long
// text go out without being joined first. A socket that accepts zero bytes fails with an I/O
// error of the kind write zero; any socket error fails with that error. Nothing more is written
// after a failure.
asio::awaitable<std::expected<void, IpcError>> write_message(Stream& stream, std::string_view payload,
                                                             std::string_view more = {});

// Reads one frame and returns its payload bytes. An announced length over MAX_PAYLOAD_LENGTH fails
// with Deserialization "Request too large" and leaves the payload unread; a stream that ends
// anywhere before the frame is complete, also before its first byte, fails with "early eof".
// When `consumed` is given it counts the bytes taken from the stream so far, so that a caller
// whose wait was cut short can tell whether the stream lost its place inside a frame.
asio::awaitable<std::expected<std::string, IpcError>> read_message(Stream& stream, std::size_t* consumed = nullptr);

}  // namespace vk::lockdown_ipc
