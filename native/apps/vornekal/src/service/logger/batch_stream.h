#pragma once
// Uploads the event-log file to the backend's event service: every line the entry reader accepts
// becomes one request with the next number of the process-wide sequence, the requests go out in
// batches of 200 (the network manager sends up to eight at once), and the upload succeeds only
// when every batch was accepted. A line the reader refuses, one that is not UTF-8 among them, is
// left out; only a file that cannot be read fails the upload before it sends. It never changes the
// file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol-client/messages.h"

namespace vk::app::service::logger {

inline constexpr std::size_t kBatchSize = 200;

using EventBatch = std::vector<protocol::StreamClientLogRequest>;
// One batch's outcome: accepted, or the failing status's display text.
using BatchOutcome = std::expected<void, std::string>;
// Sends the batches and answers one outcome per batch in their order, or fewer when the whole
// query failed before sending (the backend unreachable: one outcome for all).
using BatchQuery = std::function<asio::awaitable<std::vector<BatchOutcome>>(std::vector<EventBatch>)>;

// The process-wide sequence of entry numbers: 0 when the process starts, never stored.
std::atomic<std::int64_t>& INDEX();

// The query through the process-wide network manager's event client.
BatchQuery manager_batch_query();

// The lines of `text` split at "\n" ("\r\n" counts as one line end; no empty last line) and at
// each block of NUL bytes, which a crash can leave where a write did not reach the disk.
std::vector<std::string_view> split_log_lines(std::string_view text);

// Elapsed time in the largest of s, ms and µs that is at least 1, else ns, with two decimals.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

asio::awaitable<std::expected<void, std::string>> batch_stream(const std::filesystem::path& path,
                                                               const BatchQuery& query = manager_batch_query());

}  // namespace vk::app::service::logger
