#pragma once
// The process's log pipeline: the subscriber with the outputs the environment selects (console
// and event-log file in development, the file alone in production), and the upload that keeps
// the event-log file flowing to the backend every 300 s, on demand and after a panic.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/sync.h"
#include "runtime/time.h"
#include "service/logger/batch_stream.h"
#include "tracing/tracing.h"
#include "tracing/writer.h"

namespace vk::shell {
class App;
}

namespace vk::app::service {

class LoggerService {
 public:
  // The outputs and their level: APP_ENV ("dev" unless set to valid UTF-8), the level filter
  // from LOG_LEVEL_FILTER ("info" unless set to valid UTF-8), and whether the console may use
  // colours (NO_COLOR absent or empty).
  struct Environment {
    std::string env;
    tracing::LevelFilter level;
    bool colours;
  };

  // Records the log directory, stores the version in the metadata, installs the subscriber
  // (returning only once it is in place) and starts the upload loop.
  static void init(shell::App& app);

  static Environment get_env_and_log_level();
  static asio::awaitable<std::vector<tracing::Subscriber::Entry>> initialize_dev_layers(shell::App& app,
                                                                                        const Environment& env);
  static asio::awaitable<std::vector<tracing::Subscriber::Entry>> initialize_prod_layers(shell::App& app,
                                                                                         const Environment& env);
  // A writer whose guard joins the guard list in AppState; with no list there the guard is
  // released at once and the writer takes no line.
  static asio::awaitable<tracing::NonBlockingWriter> create_non_blocking_writer(tracing::Destination destination,
                                                                                shell::App& app);

  // One upload of the event-log file: a file moved aside by an earlier, failed upload goes
  // first; then the current file is moved aside and sent. A moved file is deleted only after
  // the backend took all of it. One upload runs at a time. The error is its display text. The
  // query is kept by the upload, which may run long after the caller's expression ended.
  static asio::awaitable<std::expected<void, std::string>> stream(
      logger::BatchQuery query = logger::manager_batch_query(), runtime::Clock& clock = runtime::default_clock());
  // Held by an upload from start to end, so that two never meet over the same files.
  static runtime::AsyncMutex& upload_lock();
  // Uploads every 300 s, the first time 300 s after the start; logs a failure and goes on.
  static asio::awaitable<void> log_stream_loop(runtime::Clock& clock = runtime::default_clock(),
                                               logger::BatchQuery query = logger::manager_batch_query());
};

// The application log directory once LoggerService::init recorded it.
std::optional<std::filesystem::path> app_log_dir();
void set_app_log_dir(std::optional<std::filesystem::path> dir);

}  // namespace vk::app::service
