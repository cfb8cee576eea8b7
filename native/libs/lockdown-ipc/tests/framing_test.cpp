/*
 * Exercises the framing of IPC messages on a real local socket pair: a length in four bytes, least
 * significant first, then that many payload bytes. One end goes through the coroutine operations
 * under test, while the other uses plain blocking reads and writes, so the expected bytes come
 * from outside the code being checked. The cases cover single messages, a reader that holds bytes
 * between calls, the payload limit, and streams that end early. Payloads near the limit need a
 * second thread, because a blocking call on one end can wait for the other.
 */
#include "lockdown-ipc/framing.h"

#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tracing/debug.h"

namespace vk::lockdown_ipc {
namespace {

// A connected socket pair: `ours` is used through the frame operations, `peer` with plain blocking
// calls to put exact bytes on the wire and to look at them.
class FramingTest : public testing::Test {
 protected:
  FramingTest() { asio::local::connect_pair(ours, peer); }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    // The coroutine makes no progress until the context runs. The restart is needed because an
    // earlier run that ended for lack of work leaves the context stopped, and the next one would
    // return at once. An exception from the operation comes out of the future.
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }

  // Blocks until exactly n bytes have come, so asking for more than was sent hangs the test while
  // the other end stays open.
  std::string peer_reads(std::size_t n) {
    std::string bytes(n, '\0');
    asio::read(peer, asio::buffer(bytes));
    return bytes;
  }

  void peer_writes(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Declared before the streams, which are built on it and must be destroyed before it.
  asio::io_context io;
  Stream ours{io};
  Stream peer{io};
};

// The length is given apart from the payload, so a test can announce more than it sends. Each cast
// keeps the low eight bits: 10 becomes the bytes 0A 00 00 00.
std::string frame(std::uint32_t length, const std::string& payload) {
  std::string bytes{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 24)};
  return bytes + payload;
}

TEST_F(FramingTest, WritesExactBytes) {
  ASSERT_TRUE(run(write_message(ours, "Ping:")));
  // The explicit size 9 (4 + 5) keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(peer_reads(9), std::string("\x05\x00\x00\x00\x50\x69\x6E\x67\x3A", 9));
  ASSERT_TRUE(run(write_message(ours, "")));
  EXPECT_EQ(peer_reads(4), std::string(4, '\0'));
}

TEST_F(FramingTest, ReadsFramesInTurn) {
  // The frames arrive together as 9 + 4 + 7 bytes. A read that took more than its own frame would
  // spoil the next one.
  peer_writes(frame(5, "Ping:") + frame(0, "") + frame(3, "abc"));
  EXPECT_EQ(run(read_message(ours)), "Ping:");
  EXPECT_EQ(run(read_message(ours)), "");
  EXPECT_EQ(run(read_message(ours)), "abc");
}

TEST_F(FramingTest, ReadsTheLargestFrameAndRejectsOneByteMore) {
  const std::string largest(MAX_PAYLOAD_LENGTH, 'x');
  // On its own thread, since the write may block until the reads below make room. The second frame
  // announces one byte too many but carries five.
  std::thread writer([&] { peer_writes(frame(MAX_PAYLOAD_LENGTH, largest) + frame(MAX_PAYLOAD_LENGTH + 1, "after")); });
  EXPECT_EQ(run(read_message(ours)), largest);
  std::size_t consumed = 0;
  EXPECT_EQ(run(read_message(ours, &consumed)), std::unexpected(IpcError::deserialization("Request too large")));
  // Just the four length bytes were taken before the refusal.
  EXPECT_EQ(consumed, 4u);
  writer.join();
  // The announced payload was not read: it is the next thing on the stream.
  std::string rest(5, '\0');
  asio::read(ours, asio::buffer(rest));
  EXPECT_EQ(rest, "after");
}

TEST_F(FramingTest, WriterAppliesNoLimit) {
  const std::string big(MAX_PAYLOAD_LENGTH + 1, 'y');
  // The expected text includes a length that read_message refuses, so the limit is the reader's
  // alone.
  std::thread reader([&] { EXPECT_EQ(peer_reads(4 + big.size()), frame(MAX_PAYLOAD_LENGTH + 1, big)); });
  EXPECT_TRUE(run(write_message(ours, big)));
  reader.join();
}

TEST_F(FramingTest, WritesTwoPartsAsOneFrame) {
  ASSERT_TRUE(run(write_message(ours, "Success:", "ok")));
  // One length covers both parts: 8 + 2 = 10, which makes 14 bytes with the length itself.
  EXPECT_EQ(peer_reads(14), frame(10, "Success:ok"));
  // A part larger than the socket takes at once.
  const std::string big(MAX_PAYLOAD_LENGTH, 'z');
  std::thread reader([&] { EXPECT_EQ(peer_reads(4 + 6 + big.size()), frame(6 + big.size(), "Error:" + big)); });
  EXPECT_TRUE(run(write_message(ours, "Error:", big)));
  reader.join();
}

class EarlyEofTest : public FramingTest, public testing::WithParamInterface<std::string> {};

TEST_P(EarlyEofTest, StreamEndingBeforeTheFrameIsCompleteIsEarlyEof) {
  peer_writes(GetParam());
  // Bytes already sent stay readable after the close; the end of the stream follows them.
  peer.close();
  std::size_t consumed = 0;
  const auto result = run(read_message(ours, &consumed));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), IpcError(IoError::early_eof()));
  EXPECT_EQ(result.error().message(), "IO error: early eof");
  EXPECT_EQ(result.error().cause()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(consumed, GetParam().size());
}

// The stream ends before anything, inside the length, and inside the payload, after 0, 2 and 6
// bytes.
INSTANTIATE_TEST_SUITE_P(Points, EarlyEofTest,
                         testing::Values(std::string(), std::string("\x05\x00", 2), frame(5, "Pi")));

TEST_F(FramingTest, ReaderTakesFramesAsTheyComeAndKeepsWhatFollows) {
  FrameReader reader;
  // Turns an error into its debug text, so that payloads and failures compare as strings.
  const auto next = [&]() -> std::string {
    auto payload = run(reader.read(ours));
    return payload ? std::string(*payload) : tracing::debug_string(payload.error());
  };
  // Several frames in one piece, the last one cut short until its rest arrives.
  peer_writes(frame(5, "Ping:") + frame(0, "") + frame(3, "abc") + frame(4, "Su"));
  EXPECT_EQ(next(), "Ping:");
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), "abc");
  EXPECT_TRUE(reader.inside_frame());  // the start of the fourth is held
  // It doesn't matter whether these bytes arrive before or after the read begins, as the held "Su"
  // is completed either way.
  std::thread rest([&] { peer_writes("cc"); });
  EXPECT_EQ(next(), "Succ");
  rest.join();
  // A frame far longer than the buffer it starts with, and the largest one allowed.
  const std::string largest(MAX_PAYLOAD_LENGTH, 'x');
  std::thread writer(
      [&] { peer_writes(frame(MAX_PAYLOAD_LENGTH, largest) + frame(2, "ok") + frame(MAX_PAYLOAD_LENGTH + 1, "")); });
  EXPECT_EQ(next(), largest);
  EXPECT_EQ(next(), "ok");
  EXPECT_EQ(next(), R"(Deserialization("Request too large"))");
  writer.join();
}

TEST_F(FramingTest, ReaderSeesTheEndOfTheStreamAnywhereAsEarlyEof) {
  for (const std::string& sent : {std::string(), std::string("\x05\x00", 2), frame(5, "Pi")}) {
    // A new pair for each pass, because the peer is closed to end the stream.
    Stream ours_now{io}, peer_now{io};
    asio::local::connect_pair(ours_now, peer_now);
    asio::write(peer_now, asio::buffer(sent));
    peer_now.close();
    FrameReader reader;
    const auto result = run(reader.read(ours_now));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IpcError(IoError::early_eof()));
    // The error is the same in each case; inside_frame tells an end between frames from one that
    // cut a frame short.
    EXPECT_EQ(reader.inside_frame(), !sent.empty());
  }
}

TEST_F(FramingTest, WriteToAClosedPeerIsABrokenPipe) {
  peer.close();
  const auto result = run(write_message(ours, "Ping:"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->kind(), IoErrorKind::BrokenPipe);
  EXPECT_TRUE(result.error().is_connection_error());
}

}  // namespace
}  // namespace vk::lockdown_ipc
