// The bytes a peer sends over an IPC socket. They go through a real socket pair into both frame
// readers (the buffered FrameReader that servers and clients use, and read_message), which must
// yield the same payloads and end with the same error. Every payload is decoded as a request and
// as a reply; what decodes must serialise to a text that decodes and serialises to itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include "check.h"
#include "lockdown-ipc/framing.h"
#include "lockdown-ipc/reply.h"
#include "lockdown-ipc/request.h"

namespace {

using vk::fuzz::check;
using vk::lockdown_ipc::FrameReader;
using vk::lockdown_ipc::IpcError;
using vk::lockdown_ipc::IpcReply;
using vk::lockdown_ipc::IpcRequest;
using vk::lockdown_ipc::Stream;

// More than this would not fit the socket's buffer before the reader starts.
constexpr std::size_t kMaxInput = 64 * 1024;

struct Frames {
  std::vector<std::string> payloads;
  std::string end;  // the display text of the error that ended the stream
};

asio::awaitable<void> read_buffered(Stream& stream, Frames& out) {
  FrameReader reader;
  for (;;) {
    auto payload = co_await reader.read(stream);
    if (!payload) {
      out.end = payload.error().message();
      co_return;
    }
    out.payloads.emplace_back(*payload);
  }
}

asio::awaitable<void> read_single(Stream& stream, Frames& out) {
  for (;;) {
    auto payload = co_await vk::lockdown_ipc::read_message(stream);
    if (!payload) {
      out.end = payload.error().message();
      co_return;
    }
    out.payloads.push_back(std::move(*payload));
  }
}

// The frames a reader finds in `bytes` sent by a peer that then closes its side.
template <class Read>
Frames frames_of(std::string_view bytes, Read read) {
  asio::io_context io;
  Stream ours(io);
  Stream peer(io);
  asio::local::connect_pair(ours, peer);
  asio::write(peer, asio::buffer(bytes));
  peer.shutdown(Stream::shutdown_send);
  Frames frames;
  asio::co_spawn(io, read(ours, frames), asio::detached);
  io.run();
  return frames;
}

void check_request(std::string_view payload) {
  const auto request = IpcRequest::deserialize(payload);
  if (!request) return;
  const auto text = request->serialize();
  check(text.has_value(), "a decoded request serialises");
  const auto again = IpcRequest::deserialize(*text);
  check(again.has_value(), "a serialised request decodes");
  check(again->serialize() == text, "a request's text is stable");
}

void check_reply(std::string_view payload) {
  const auto reply = IpcReply::deserialize(payload);
  if (!reply) return;
  check(reply->serialize() == payload, "a decoded reply serialises to its own text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view bytes = vk::fuzz::text_of(data, size);
  const Frames buffered = frames_of(bytes, read_buffered);
  const Frames single = frames_of(bytes, read_single);
  check(buffered.payloads == single.payloads, "both frame readers find the same payloads");
  check(buffered.end == single.end, "both frame readers end with the same error");
  for (const std::string& payload : buffered.payloads) {
    check_request(payload);
    check_reply(payload);
  }
  return 0;
}
