#include "service/logger/batch_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "grpc-client/network_manager.h"
#include "grpc-client/status.h"
#include "protocol-client/json_codec.h"
#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace vk::app::service::logger {
namespace {

constexpr std::string_view kTarget = "app_lib::service::logger::batch_stream";

// The file's bytes as they are: a line that is not UTF-8 (one cut short by a crash, or one written
// by an older version) is refused by the entry reader like any other bad line, so it costs that
// line alone, never the file.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::unexpected(std::string("failed to read the event log"));
  return std::move(content).str();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

EventEntries parse_entries(std::string_view text) {
  EventEntries entries;
  std::size_t too_large = 0;
  for (const auto line : split_log_lines(text)) {
    protocol::StreamClientLogRequest request;
    if (!protocol::read_text(line, *request.mutable_entry())) continue;
    if (request.ByteSizeLong() + kIndexBytes > kMaxRequestBytes) {
      ++too_large;
      continue;
    }
    const auto taken = INDEX().fetch_add(1, std::memory_order_seq_cst);
    request.mutable_entry()->set_index(saturating_add(request.entry().index(), taken));
    entries.push_back(std::move(request));
  }
  if (too_large > 0)
    VK_WARN(kTarget, fmt::format("Left out {} log entries larger than the {} bytes a backend takes", too_large,
                                 kMaxRequestBytes));
  return entries;
}

// Whether the backend refused a batch for what it holds, so that it would refuse the same batch
// again: an argument it finds invalid, or a message over its size limit (gRPC says "Received
// message larger than max (5242880 vs. 4194304)").
bool refused_for_good(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) return true;
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().find("larger than max") != std::string::npos;
}

// How one batch of the upload went, over the calls of its parts.
struct BatchReport {
  std::size_t sent = 0;                // entries the backend took
  std::vector<std::int64_t> dropped;   // the indexes of the entries it refused for good
  std::string refusal;                 // the first of those refusals
  std::optional<std::string> failure;  // a part that failed for a reason that may pass
  bool unanswered = false;             // a part the query gave no outcome for
};

struct Part {
  std::size_t batch;  // which batch of the upload it belongs to
  EventBatch entries;
};

// "4, 7-9, 12": the indexes in order, runs of consecutive ones as ranges.
std::string index_ranges(std::vector<std::int64_t> indexes) {
  std::ranges::sort(indexes);
  std::string text;
  for (std::size_t i = 0; i < indexes.size();) {
    std::size_t last = i;
    while (last + 1 < indexes.size() && indexes[last + 1] == indexes[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += last == i ? fmt::format("{}", indexes[i]) : fmt::format("{}-{}", indexes[i], indexes[last]);
    i = last + 1;
  }
  return text;
}

// Sends the batches, and every part of a batch the backend refuses for what it holds again as two
// halves, round after round, down to single entries: only the entries it refuses are left out.
// Each refused entry costs two calls per halving, about 2 log2(200) = 16 calls.
asio::awaitable<std::vector<BatchReport>> send_batches(std::vector<EventBatch> batches, const BatchQuery& query) {
  std::vector<BatchReport> reports(batches.size());
  std::vector<Part> parts;
  parts.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) parts.push_back({i, std::move(batches[i])});
  while (!parts.empty()) {
    std::vector<EventBatch> sending;
    sending.reserve(parts.size());
    for (const auto& part : parts) sending.push_back(part.entries);
    const auto outcomes = co_await query(std::move(sending));
    std::vector<Part> refused;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto& report = reports[parts[i].batch];
      // A query that failed before it sent answers one outcome for all: it stands for the first.
      if (i >= outcomes.size()) {
        report.unanswered = true;
      } else if (outcomes[i]) {
        report.sent += parts[i].entries.size();
      } else if (!outcomes[i].error().refused_for_good) {
        if (!report.failure) report.failure = outcomes[i].error().status;
      } else if (parts[i].entries.size() == 1) {
        report.dropped.push_back(parts[i].entries[0].entry().index());
        if (report.refusal.empty()) report.refusal = outcomes[i].error().status;
      } else {
        refused.push_back(std::move(parts[i]));
      }
    }
    parts.clear();
    for (auto& part : refused) {
      // A batch that failed anyway keeps the file for the next upload: halving it would not help.
      if (reports[part.batch].failure || reports[part.batch].unanswered) continue;
      auto [first, second] = part.entries.halves();
      parts.push_back({part.batch, std::move(first)});
      parts.push_back({part.batch, std::move(second)});
    }
  }
  co_return reports;
}

}  // namespace

std::pair<EventBatch, EventBatch> EventBatch::halves() const {
  const auto first = static_cast<std::size_t>(requests_.data() - entries_->data());
  const auto half = (size() + 1) / 2;
  return {EventBatch(entries_, first, half), EventBatch(entries_, first + half, size() - half)};
}

std::atomic<std::int64_t>& INDEX() {
  static std::atomic<std::int64_t> index{0};
  return index;
}

BatchQuery manager_batch_query() {
  return [](std::vector<EventBatch> batches) -> asio::awaitable<std::vector<BatchOutcome>> {
    auto manager = co_await grpc_client::static_manager();
    const auto per_batch = &grpc_client::NetworkManager::stream_batch;
    const auto sent = co_await grpc_client::batch_query_event_client(manager, std::move(batches), per_batch);
    std::vector<BatchOutcome> outcomes;
    outcomes.reserve(sent.size());
    for (const auto& outcome : sent) {
      if (outcome) {
        outcomes.emplace_back();
      } else {
        const BatchFailure failure{grpc_client::status_text(outcome.error()), refused_for_good(outcome.error())};
        outcomes.emplace_back(std::unexpected(failure));
      }
    }
    co_return outcomes;
  };
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  constexpr std::string_view kLineEnds("\n\0", 2);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of(kLineEnds);
    auto line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (text[end] == '\n') {
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      text.remove_prefix(end + 1);
      continue;
    }
    // A block of NUL bytes ends the text before it, and the next line begins right after it.
    if (!line.empty()) lines.push_back(line);
    text.remove_prefix(std::min(text.size(), text.find_first_not_of('\0', end)));
  }
  return lines;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

asio::awaitable<std::expected<void, std::string>> batch_stream(const std::filesystem::path& path,
                                                               const BatchQuery& query) {
  auto reading = runtime::spawn_blocking([path] { return read_text_file(path); });
  auto read = co_await reading.join();
  if (!read) co_return std::unexpected(std::string("background task failed"));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  std::string text = std::move(**read);

  auto entries = std::make_shared<const EventEntries>(parse_entries(text));
  text = {};  // the entries hold their own copies while the upload goes on
  if (entries->empty()) {
    VK_TRACE(kTarget, "No log entries to stream");
    co_return std::expected<void, std::string>();
  }
  const auto total = entries->size();
  VK_DEBUG(kTarget, fmt::format("Processing {} log entries", total));

  std::vector<EventBatch> batches;
  for (std::size_t start = 0; start < total; start += kBatchSize)
    batches.emplace_back(entries, start, std::min(kBatchSize, total - start));
  const auto batch_count = batches.size();
  VK_DEBUG(kTarget, fmt::format("Split into {} batches of up to {} entries each", batch_count, kBatchSize));

  const auto started = std::chrono::steady_clock::now();
  const auto reports = co_await send_batches(std::move(batches), query);

  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t given_up = 0;
  bool unanswered = false;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto number = i + 1;
    const auto count = i + 1 == batch_count ? total - i * kBatchSize : kBatchSize;
    const auto& report = reports[i];
    sent += report.sent;
    if (report.failure) {
      VK_WARN(kTarget, fmt::format("Failed to send batch {}: {}", number, *report.failure));
      ++failed;
    } else if (report.unanswered) {
      unanswered = true;
    } else if (!report.dropped.empty()) {
      // Sent again they would be refused again, at every upload, and hold back every later line.
      VK_WARN(kTarget, fmt::format("Dropped {} of the {} entries of batch {} (index {}), which the backend refused: {}",
                                   report.dropped.size(), count, number, index_ranges(report.dropped), report.refusal));
      ++failed;
      ++given_up;
    } else {
      VK_DEBUG(kTarget, fmt::format("Successfully sent batch {} ({} entries)", number, count));
    }
  }
  const double rate = static_cast<double>(sent) / static_cast<double>(total) * 100.0;
  VK_DEBUG(kTarget,
           fmt::format("Log streaming complete in {}", format_elapsed(std::chrono::steady_clock::now() - started)));
  VK_DEBUG(kTarget, fmt::format("Failed batches {}", failed));
  VK_DEBUG(kTarget, fmt::format("Sent {}/{} entries ({:.1f}% success rate)", sent, total, rate));
  if (failed > given_up || unanswered) {
    VK_ERROR(kTarget, "Failed to send log entries successfully");
    co_return std::unexpected(std::string("Failed to send log entries successfully"));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace vk::app::service::logger
