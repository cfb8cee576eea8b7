/*
 * Chooses the log outputs from the environment, installs them as the process-wide subscriber and
 * uploads the event-log file in the background. Start-up runs in a fixed order: log directory,
 * version metadata, guard list, layers, subscriber, then the upload loop. Each layer writes
 * through its own non-blocking writer, whose guard is kept in AppState. An upload takes
 * upload_lock, finishes what an earlier one left, has the current file moved aside and sends it.
 * The log directory is shared between start-up and uploads under its own mutex.
 */
#include "service/logger/logger_service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app-errors/logger_error.h"
#include "json/utf8.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "service/logger/formatter/inline_event_formatter.h"
#include "service/logger/layers/event_layer.h"
#include "service/logger/metadata.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "state.h"
#include "tracing/repeat_counter.h"

namespace vk::app::service {
namespace {

constexpr std::string_view kTarget = "app_lib::service::logger::logger_service";
// Applies to each writer separately, so development, with a console and a file writer, has two
// queues of this capacity.
constexpr std::size_t kWriterCapacity = 128'000;
constexpr std::chrono::seconds kUploadPeriod{300};

// An environment value that is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  // A variable set to an empty text counts as set, so the caller's default does not replace it: an
  // empty APP_ENV is neither "dev" nor "prod" and selects no layer.
  const char* value = std::getenv(name);
  if (!value || !json::valid_utf8(value)) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

// The console output: each event rendered with the metadata in front, on standard output.
class ConsoleLayer final : public tracing::Layer {
 public:
  ConsoleLayer(logger::InlineEventFormatter formatter, tracing::NonBlockingWriter writer)
      : formatter_(formatter), writer_(std::move(writer)) {}
  void on_event(const tracing::Event& event) override { writer_.write(formatter_.format(event)); }

 private:
  logger::InlineEventFormatter formatter_;
  tracing::NonBlockingWriter writer_;
};

std::mutex g_log_dir_mutex;
std::optional<std::filesystem::path> g_log_dir;

// Deletes the file only after batch_stream succeeded, so a failed upload leaves it for the next
// one. If the deletion itself fails, the file stays too and the next upload sends it again.
// Callers get a fixed text; the cause goes to the debug log only.
asio::awaitable<std::expected<void, std::string>> send_and_delete(const std::filesystem::path& file,
                                                                  const logger::BatchQuery& query) {
  if (auto sent = co_await logger::batch_stream(file, query); !sent) {
    VK_DEBUG(kTarget, "the upload failed", tracing::field("cause", sent.error()));
    co_return std::unexpected(std::string("Failed to batch stream logs"));
  }
  // With an error_code, remove does not throw, and a file that is already gone is no error.
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error) {
    const app_errors::LoggerError clear(app_errors::Logger::Kind::ClearFileError, error.message());
    VK_DEBUG(kTarget, "the sent log was not deleted", tracing::field("cause", clear.message()));
    co_return std::unexpected(std::string("Failed to clear log file"));
  }
  co_return std::expected<void, std::string>();
}

// Puts a new, empty guard list into AppState, builds the layers the environment selects and
// installs them as the process-wide subscriber.
asio::awaitable<void> install_subscriber(std::shared_ptr<shell::App> app) {
  auto state = app->state<AppState>();
  {
    // The inner scope releases the mutex before any layer is built: create_non_blocking_writer
    // locks the same one and would otherwise wait for this coroutine. The list must also exist by
    // then, or the writers' guards would be released at once.
    auto slot = co_await state->log_guards_mutex.lock();
    state->log_guards = std::make_shared<LogGuardList>();
  }
  const auto env = LoggerService::get_env_and_log_level();
  std::vector<tracing::Subscriber::Entry> layers;
  // The match is exact; any other value, such as "test", leaves the list empty.
  if (env.env == "dev") {
    layers = co_await LoggerService::initialize_dev_layers(*app, env);
  } else if (env.env == "prod") {
    layers = co_await LoggerService::initialize_prod_layers(*app, env);
  }
  // With no layer nothing is logged anywhere; the empty subscriber is then left out, which has
  // the same effect and leaves the process-wide slot to a test's capture.
  if (layers.empty()) co_return;
  tracing::Subscriber subscriber;
  for (auto& entry : layers) subscriber.with(std::move(entry.layer), entry.filter);
  if (auto done = tracing::install_global(std::move(subscriber)); !done)
    std::fprintf(stderr, "cannot install the log subscriber: %s\n",
                 std::string(tracing::message(done.error())).c_str());
}

}  // namespace

// Returns a copy made under the lock, so a later set_app_log_dir does not affect a caller already
// at work.
std::optional<std::filesystem::path> app_log_dir() {
  std::lock_guard lock(g_log_dir_mutex);
  return g_log_dir;
}

void set_app_log_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_log_dir_mutex);
  g_log_dir = std::move(dir);
}

LoggerService::Environment LoggerService::get_env_and_log_level() {
  const auto colour_setting = unicode_env("NO_COLOR");
  // NO_COLOR=1 turns colours off; an empty value, or one that is not UTF-8 and so reads as absent,
  // leaves them on.
  return Environment{
      .env = unicode_env("APP_ENV").value_or("dev"),
      .level = tracing::parse_level_filter(unicode_env("LOG_LEVEL_FILTER").value_or("info")),
      .colours = !colour_setting || colour_setting->empty(),
  };
}

asio::awaitable<tracing::NonBlockingWriter> LoggerService::create_non_blocking_writer(tracing::Destination destination,
                                                                                      shell::App& app) {
  auto [writer, guard] = tracing::NonBlockingWriter::create(std::move(destination), kWriterCapacity);
  // These warnings are log events themselves and go through the subscriber like any other.
  writer.on_dropped([](std::uint64_t dropped) {
    VK_WARN(kTarget, fmt::format("{} log lines were dropped while the log writer's queue was full", dropped));
  });
  writer.on_unwritten([](const tracing::Unwritten& lost) {
    VK_WARN(kTarget, fmt::format("{} log lines could not be written: {}", lost.lines, lost.reason));
  });
  auto state = app.state<AppState>();
  // Lock order is the AppState mutex first, then the list's own write lock; both are held while
  // the guard is added.
  auto slot = co_await state->log_guards_mutex.lock();
  if (state->log_guards) {
    auto list = co_await (*state->log_guards)->lock.write();
    (*state->log_guards)->guards.push_back(std::move(guard));
  } else {
    guard.release();
  }
  co_return writer;
}

// The console layer comes first, followed by whatever production would have. When the event-log
// file cannot be opened, the console layer alone remains.
asio::awaitable<std::vector<tracing::Subscriber::Entry>> LoggerService::initialize_dev_layers(shell::App& app,
                                                                                              const Environment& env) {
  auto console_writer = co_await create_non_blocking_writer(tracing::fd_destination(STDOUT_FILENO), app);
  std::vector<tracing::Subscriber::Entry> layers;
  layers.push_back(
      {std::make_shared<ConsoleLayer>(logger::InlineEventFormatter(env.colours), std::move(console_writer)),
       env.level});
  auto prod = co_await initialize_prod_layers(app, env);
  layers.insert(layers.end(), prod.begin(), prod.end());
  co_return layers;
}

asio::awaitable<std::vector<tracing::Subscriber::Entry>> LoggerService::initialize_prod_layers(shell::App& app,
                                                                                               const Environment& env) {
  std::vector<tracing::Subscriber::Entry> layers;
  auto event_layer = co_await logger::EventLayer::init(app);
  if (event_layer) {
    layers.push_back({std::move(*event_layer), env.level});
  } else {
    // Goes to standard error because the subscriber is installed only after the layers are built.
    // The list is then returned empty and start-up goes on.
    std::fprintf(stderr, "failed to initialize logging layer: %s\n", event_layer.error().message().c_str());
  }
  co_return layers;
}

void LoggerService::init(shell::App& app) {
  // Comes before the subscriber because the event layer opens its file in this directory, and
  // opening creates the file but not its parents. A directory that could not be made is still
  // recorded; an unknown one leaves app_log_dir unset, and every upload then fails early.
  if (auto dir = shell::app_dir(app.info(), shell::AppDir::Log)) {
    if (auto made = shell::ensure_private_dir(*dir); !made)
      std::fprintf(stderr, "failed to create log directory: %s\n", made.error().message().c_str());
    set_app_log_dir(*dir);
  }
  // Stored before any layer exists, so the first entries written already carry the version.
  logger::set_metadata(logger::MetadataKey::qz_version, app.info().version);

  // The set-up runs as a task of the runtime while this thread waits, so that the runtime's
  // other tasks keep running meanwhile.
  runtime::Runtime::current().block_on(install_subscriber(app.shared_from_this()));
  // Started after the subscriber is in place, so the loop's own failures can be logged.
  runtime::Runtime::current().spawn_detached(log_stream_loop());
}

runtime::AsyncMutex& LoggerService::upload_lock() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

asio::awaitable<std::expected<void, std::string>> LoggerService::stream(logger::BatchQuery query,
                                                                        runtime::Clock& clock) {
  const auto dir = app_log_dir();
  if (!dir) co_return std::unexpected(std::string("Failed to get app_log_dir"));
  // Held until the coroutine returns, across all its awaits; a second caller waits here and looks
  // at the files only afterwards.
  auto one_at_a_time = co_await upload_lock().lock();

  const auto sending = *dir / logger::kSendingLogName;
  // Remembered now, because a successful send_and_delete removes the file and the check after the
  // move needs to know it was there.
  const bool left_by_earlier_upload = std::filesystem::exists(sending);
  if (left_by_earlier_upload) {
    // Has to succeed before the move, which refuses to replace an existing file of that name. On
    // failure the current event log stays where it is and goes on growing.
    if (auto earlier = co_await send_and_delete(sending, query); !earlier) co_return earlier;
  }
  if (auto moved = co_await logger::move_event_log_aside(*dir, clock); !moved) {
    VK_DEBUG(kTarget, "the event log was not moved aside", tracing::field("cause", moved.error()));
    co_return std::unexpected(std::string("Failed to batch stream logs"));
  }
  // Without a current event log, the file of the earlier upload was all there was to send.
  if (left_by_earlier_upload && !std::filesystem::exists(sending)) co_return std::expected<void, std::string>();
  // With no earlier file this runs even if the move found nothing to move, so batch_stream's
  // answer for the absent file becomes the result.
  co_return co_await send_and_delete(sending, query);
}

// Each upload is awaited before the next tick, so the loop never overlaps itself. The same clock
// drives the period and the time limit of the move.
asio::awaitable<void> LoggerService::log_stream_loop(runtime::Clock& clock, logger::BatchQuery query) {
  runtime::PeriodicTimer timer(kUploadPeriod, clock);
  // While the backend is out of reach every upload fails alike: logged once, then counted.
  tracing::RepeatCounter failures;
  co_await timer.tick();  // the first tick is due at once: nothing is uploaded at start
  for (;;) {
    co_await timer.tick();
    if (auto uploaded = co_await stream(query, clock); !uploaded) {
      VK_ERROR_COUNTED(failures, kTarget, "Failed to stream logs", tracing::field("error", uploaded.error()));
    } else {
      // Ends the run of counted failures, so the next failure starts a new one.
      failures.end();
    }
  }
}

}  // namespace vk::app::service
