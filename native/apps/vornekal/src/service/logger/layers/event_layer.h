#pragma once
// The event-log layer: every event that passes its level becomes one line of the file
// "event-log" in the application log directory, written by a non-blocking writer's thread.
//
// The upload never truncates the file under the writer: it asks the writer's thread to move the
// file aside to "event-log.sending" (after every line queued before the request) and to go on in
// a fresh file, then sends the moved file and deletes it once the backend has taken all of it.
// A move never replaces an "event-log.sending" that is still there.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app-errors/logger_error.h"
#include "runtime/time.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "tracing/tracing.h"
#include "tracing/writer.h"

namespace vk::shell {
class App;
}

namespace vk::app::service::logger {

inline constexpr std::string_view kEventLogName = "event-log";
inline constexpr std::string_view kSendingLogName = "event-log.sending";

// The open event-log file. Only the writer's thread appends and moves it.
class EventLogFile {
 public:
  // Opens (creating it 0600, never through a link) the file for appending; a last line left cut
  // short by a crash is ended first.
  static std::expected<std::shared_ptr<EventLogFile>, std::string> open(std::filesystem::path path);
  ~EventLogFile();
  EventLogFile(const EventLogFile&) = delete;
  EventLogFile& operator=(const EventLogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Appends whole lines; those that do not fit are left out entirely and answered.
  std::expected<void, tracing::Unwritten> append(std::string_view lines);
  // Gives the file the name `to` unless that exists, and goes on in a fresh file at the old
  // path. At every moment each line is under one of the two names.
  std::expected<void, std::string> move_aside(const std::filesystem::path& to);

 private:
  EventLogFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  std::mutex mutex_;  // the writer's thread and a final close may meet
  int fd_;
};

class EventLayer final : public tracing::Layer {
 public:
  EventLayer(JsonEventFormatter formatter, tracing::NonBlockingWriter writer)
      : formatter_(std::move(formatter)), writer_(std::move(writer)) {}

  // The layer on "event-log" in the application log directory; its writer's guard joins the
  // guard list in AppState. Fails when the directory is unknown or the file cannot be opened.
  static asio::awaitable<std::expected<std::shared_ptr<EventLayer>, app_errors::LoggerError>> init(shell::App& app);

  void on_event(const tracing::Event& event) override;

 private:
  JsonEventFormatter formatter_;
  tracing::NonBlockingWriter writer_;
};

// Moves the event-log file in `dir` aside to "event-log.sending", failing when that is still
// there. With a running writer the move happens on its thread after every line queued so far;
// once that thread has stopped it happens here. Waits at most 30 s for a stalled writer; its
// move stays queued, and the next call waits for that one instead of queueing another. Succeeds
// without moving anything when there is no event-log file.
asio::awaitable<std::expected<void, std::string>> move_event_log_aside(
    const std::filesystem::path& dir, runtime::Clock& clock = runtime::default_clock());

// Makes `file`, written through `writer`, the one that move_event_log_aside moves (tests and
// EventLayer::init); forget_event_log() drops it again.
void register_event_log(tracing::NonBlockingWriter writer, std::shared_ptr<EventLogFile> file);
void forget_event_log();

}  // namespace vk::app::service::logger
