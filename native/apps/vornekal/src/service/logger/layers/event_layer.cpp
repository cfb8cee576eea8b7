#include "service/logger/layers/event_layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "runtime/channel.h"
#include "runtime/time.h"
#include "service/logger/logger_service.h"
#include "shell/app.h"
#include "shell/paths.h"

namespace vk::app::service::logger {
namespace {

// How long an upload waits for the writer's thread to reach its move request: it only has to
// write out what was queued before, so this is a guard against a stalled disk, not a pace.
constexpr std::chrono::seconds kMoveAsideLimit{30};

std::expected<int, std::string> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

struct ActiveEventLog {
  tracing::NonBlockingWriter writer;
  std::shared_ptr<EventLogFile> file;
};

// The writer and file that uploads move aside. Never destroyed: the writer's thread may still
// run while the process exits.
struct ActiveSlot {
  std::mutex mutex;
  std::optional<ActiveEventLog> log;
};

ActiveSlot& active_slot() {
  static ActiveSlot* const slot = new ActiveSlot;
  return *slot;
}

std::optional<ActiveEventLog> active_event_log() {
  std::lock_guard lock(active_slot().mutex);
  return active_slot().log;
}

std::expected<void, std::string> rename_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace

std::expected<std::shared_ptr<EventLogFile>, std::string> EventLogFile::open(std::filesystem::path path) {
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<EventLogFile>(new EventLogFile(std::move(path), *fd));
}

EventLogFile::~EventLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void EventLogFile::append(std::string_view lines) {
  std::lock_guard lock(mutex_);
  while (!lines.empty() && fd_ >= 0) {
    const auto written = ::write(fd_, lines.data(), lines.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the writer neither retries nor reports: the line is lost
    }
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::expected<void, std::string> EventLogFile::move_aside(const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  if (auto moved = rename_if_present(path_, to); !moved) return moved;
  auto fresh = open_for_append(path_);
  if (!fresh) return std::unexpected(fresh.error());
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fresh;
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<EventLayer>, app_errors::LoggerError>> EventLayer::init(shell::App& app) {
  using app_errors::Logger;
  auto dir = shell::app_dir(app.info(), shell::AppDir::Log);
  if (!dir) co_return std::unexpected(app_errors::LoggerError(Logger::Kind::AppLogDirectoryRetrievalError, dir.error().message()));
  auto file = EventLogFile::open(*dir / kEventLogName);
  if (!file) co_return std::unexpected(app_errors::LoggerError(Logger::Kind::LayerCreationError, file.error()));
  auto writer = co_await LoggerService::create_non_blocking_writer(
      [file = *file](std::string_view lines) { file->append(lines); }, app);
  register_event_log(writer, *file);
  co_return std::make_shared<EventLayer>(JsonEventFormatter(), std::move(writer));
}

void EventLayer::on_event(const tracing::Event& event) {
  formatter_.format(event, [this](std::string line) { writer_.write(std::move(line)); });
}

void register_event_log(tracing::NonBlockingWriter writer, std::shared_ptr<EventLogFile> file) {
  std::lock_guard lock(active_slot().mutex);
  active_slot().log = ActiveEventLog{std::move(writer), std::move(file)};
}

void forget_event_log() {
  std::lock_guard lock(active_slot().mutex);
  active_slot().log.reset();
}

asio::awaitable<std::expected<void, std::string>> move_event_log_aside(const std::filesystem::path& dir) {
  const auto from = dir / kEventLogName;
  const auto to = dir / kSendingLogName;
  auto active = active_event_log();
  if (!active || active->file->path() != from) co_return rename_if_present(from, to);

  auto [sender, receiver] = runtime::oneshot<std::expected<void, std::string>>();
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  const bool queued = active->writer.run_in_order(
      [file = active->file, to, shared_sender] { shared_sender->send(file->move_aside(to)); });
  // A released writer writes no more: the file can be moved from here.
  if (!queued) co_return rename_if_present(from, to);
  auto moved = co_await runtime::timeout(kMoveAsideLimit, receiver.recv());
  if (!moved) co_return std::unexpected(std::string("the log writer did not reach the move in time"));
  if (!*moved) co_return std::unexpected(std::string("the log writer stopped before the move"));
  co_return std::move(**moved);
}

}  // namespace vk::app::service::logger
