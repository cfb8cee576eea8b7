#pragma once
// Uploads the event-log file to the backend's event service: every line the entry reader accepts
// becomes one request with the next number of the process-wide sequence, the requests go out in
// batches of 200 (the network manager sends up to eight at once), and the upload succeeds when
// the backend took every entry but those it refuses for good. A line the reader refuses, one that
// is not UTF-8 among them, is left out, and so is an entry larger than a backend takes. A batch the
// backend refuses for what it holds is sent again in halves, down to single entries, so that only
// the entries it refuses are given up, with a line that names them. Only a file that cannot be
// read fails the upload before it sends. It never changes the file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol-client/messages.h"

namespace vk::app::service::logger {

inline constexpr std::size_t kBatchSize = 200;
// The largest message a backend takes (gRPC's default receive limit). An entry whose request would
// be larger with the number the upload gives it (up to kIndexBytes more) is left out: the backend
// would refuse its whole batch for it, at every upload.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{4} << 20;
inline constexpr std::size_t kIndexBytes = 11;  // a field tag and a 64-bit varint

using EventEntries = std::vector<protocol::StreamClientLogRequest>;

// A run of consecutive entries of one upload, sent as one client stream. The batches of an upload,
// the parts of a batch sent again and the copies that each attempt takes all share the upload's
// one list of entries: none of them copies an entry.
class EventBatch {
 public:
  EventBatch(std::shared_ptr<const EventEntries> entries, std::size_t first, std::size_t count)
      : entries_(std::move(entries)), requests_(std::span(*entries_).subspan(first, count)) {}

  std::size_t size() const { return requests_.size(); }
  auto begin() const { return requests_.begin(); }
  auto end() const { return requests_.end(); }
  const protocol::StreamClientLogRequest& operator[](std::size_t i) const { return requests_[i]; }

  // The first ceil(size / 2) entries, and the rest.
  std::pair<EventBatch, EventBatch> halves() const;

 private:
  std::shared_ptr<const EventEntries> entries_;
  std::span<const protocol::StreamClientLogRequest> requests_;
};

// Why a batch was not accepted: the failing status's display text, and whether the backend refused
// it for what it holds (an argument it finds invalid, a message over its size limit), so that
// sending the same batch again cannot help.
struct BatchFailure {
  std::string status;
  bool refused_for_good = false;
  friend bool operator==(const BatchFailure&, const BatchFailure&) = default;
};
using BatchOutcome = std::expected<void, BatchFailure>;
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
