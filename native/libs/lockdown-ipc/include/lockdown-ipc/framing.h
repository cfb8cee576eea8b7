// Frames on a local stream socket: a 4-byte little-endian length, then that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_ipc {

using Stream = asio::local::stream_protocol::socket;

// The largest payload a reader accepts; writers do not apply the limit.
inline constexpr std::uint32_t MAX_PAYLOAD_LENGTH = 1'048'576;

// Lets the socket hold a whole frame of the largest size, where the system allows that much (it
// caps the size at its own limit): a long frame then goes out with one write and comes in with
// about one read, instead of a round of waits on the event loop for each socket buffer's worth.
// It only raises a limit; no memory is taken until bytes are queued. Failing is harmless.
void fit_whole_frames(Stream& stream);

// Writes one frame whose payload is `payload` followed by `more`, so that a header and a long
// text go out without being joined first. A socket that accepts zero bytes fails with an I/O
// error of the kind write zero; any socket error fails with that error. Nothing more is written
// after a failure.
asio::awaitable<std::expected<void, IpcError>> write_message(Stream& stream, std::string_view payload,
                                                             std::string_view more = {});

// Reads the frames of one stream through a buffer of its own that is kept from frame to frame, so
// that no frame allocates and a short frame (with the start of the next, if it is there) comes in
// with a single system call. The buffer grows only as bytes arrive, never ahead of them: a peer
// that announces a long frame and sends nothing costs no more than a short frame.
class FrameReader {
 public:
  // The payload of the next frame, valid until the next call of any member. Fails as
  // read_message() does; after a failure the reader is only good for reset().
  asio::awaitable<std::expected<std::string_view, IpcError>> read(Stream& stream);

  // Whether bytes of a frame not yet complete are held: a read cut short now leaves the stream
  // inside a frame.
  bool inside_frame() const { return end_ > begin_; }
  // Forgets every byte held, for a new stream.
  void reset() { begin_ = end_ = 0; }
  // Gives back a buffer that long frames made large, unless it holds bytes.
  void shrink();

 private:
  // Makes room for `needed` bytes from begin_, growing the buffer only when it is full.
  void make_room(std::size_t needed);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet returned
  std::size_t end_ = 0;    // end of the bytes read
};

// Reads one frame and returns its payload bytes. An announced length over MAX_PAYLOAD_LENGTH fails
// with Deserialization "Request too large" and leaves the payload unread; a stream that ends
// anywhere before the frame is complete, also before its first byte, fails with "early eof".
// When `consumed` is given it counts the bytes taken from the stream so far, so that a caller
// whose wait was cut short can tell whether the stream lost its place inside a frame.
asio::awaitable<std::expected<std::string, IpcError>> read_message(Stream& stream, std::size_t* consumed = nullptr);

}  // namespace vk::lockdown_ipc
