#include "service/logger/layers/event_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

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

std::string os_error() { return std::strerror(errno); }

std::expected<int, std::string> open_for_append(const std::filesystem::path& path, int extra_flags = 0) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return std::unexpected(os_error());
  return fd;
}

// Ends a last line that the machine cut short in the middle of a write, so that the upload drops
// that line alone instead of taking the first line written now as part of it. Best effort: a file
// that cannot be read or extended here is appended to as it is.
void end_cut_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return;
  char last = '\n';
  if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') (void)!::write(fd, "\n", 1);
}

using MoveOutcome = std::expected<void, std::string>;
using MoveReceiver = runtime::OneshotReceiver<MoveOutcome>;

struct ActiveEventLog {
  tracing::NonBlockingWriter writer;
  std::shared_ptr<EventLogFile> file;
};

// The writer and file that uploads move aside. Never destroyed: the writer's thread may still
// run while the process exits.
struct ActiveSlot {
  std::mutex mutex;
  std::optional<ActiveEventLog> log;
  // A move queued on the writer that an upload stopped waiting for: the writer's thread will
  // still make it, so the next upload waits for it rather than queueing a second one.
  std::shared_ptr<MoveReceiver> pending_move;
};

ActiveSlot& active_slot() {
  static ActiveSlot* const slot = new ActiveSlot;
  return *slot;
}

std::optional<ActiveEventLog> active_event_log() {
  std::lock_guard lock(active_slot().mutex);
  return active_slot().log;
}

std::shared_ptr<MoveReceiver> take_pending_move() {
  std::lock_guard lock(active_slot().mutex);
  return std::exchange(active_slot().pending_move, nullptr);
}

void keep_pending_move(std::shared_ptr<MoveReceiver> move) {
  std::lock_guard lock(active_slot().mutex);
  active_slot().pending_move = std::move(move);
}

// Gives `from` the name `to` unless `to` exists; nothing to do when `from` is missing. A link and
// an unlink never replace `to`; between the two the lines are under both names, so a crash there
// may send them twice but never loses them.
std::expected<void, std::string> move_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error());
  }
  if (::unlink(from.c_str()) != 0) {
    auto error = os_error();
    ::unlink(to.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<EventLogFile>, std::string> EventLogFile::open(std::filesystem::path path) {
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  end_cut_line(*fd);
  return std::shared_ptr<EventLogFile>(new EventLogFile(std::move(path), *fd));
}

EventLogFile::~EventLogFile() { ::close(fd_); }

std::expected<void, tracing::Unwritten> EventLogFile::append(std::string_view lines) {
  std::lock_guard lock(mutex_);
  return tracing::write_lines(fd_, lines);
}

// The fresh file is made under a name of its own first, so a failure at any step leaves the
// writer on the file it had, under its old name.
std::expected<void, std::string> EventLogFile::move_aside(const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  auto fresh_path = path_;
  fresh_path += ".new";
  auto fresh = open_for_append(fresh_path, O_TRUNC);
  if (!fresh) return std::unexpected(fresh.error());
  const auto fail = [&](bool linked) {
    auto error = os_error();
    if (linked) ::unlink(to.c_str());
    ::close(*fresh);
    ::unlink(fresh_path.c_str());
    return std::unexpected(std::move(error));
  };
  const bool linked = ::link(path_.c_str(), to.c_str()) == 0;
  if (!linked && errno != ENOENT) return fail(false);  // `to` is still there, or cannot be made
  if (::rename(fresh_path.c_str(), path_.c_str()) != 0) return fail(linked);
  ::close(fd_);
  fd_ = *fresh;
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<EventLayer>, app_errors::LoggerError>> EventLayer::init(shell::App& app) {
  using app_errors::Logger;
  auto dir = shell::app_dir(app.info(), shell::AppDir::Log);
  if (!dir)
    co_return std::unexpected(
        app_errors::LoggerError(Logger::Kind::AppLogDirectoryRetrievalError, dir.error().message()));
  auto file = EventLogFile::open(*dir / kEventLogName);
  if (!file) co_return std::unexpected(app_errors::LoggerError(Logger::Kind::LayerCreationError, file.error()));
  // Named before the await (native/README.md, coroutines): built inside it, the lambda was
  // destroyed twice and released the file's last reference while the upload still held it.
  tracing::Destination append = [file = *file](std::string_view lines) { return file->append(lines); };
  auto writer = co_await LoggerService::create_non_blocking_writer(std::move(append), app);
  register_event_log(writer, *file);
  co_return std::make_shared<EventLayer>(JsonEventFormatter(), std::move(writer));
}

void EventLayer::on_event(const tracing::Event& event) {
  formatter_.format(event, [this](std::string line) { writer_.write(std::move(line)); });
}

void register_event_log(tracing::NonBlockingWriter writer, std::shared_ptr<EventLogFile> file) {
  std::lock_guard lock(active_slot().mutex);
  active_slot().log = ActiveEventLog{std::move(writer), std::move(file)};
  active_slot().pending_move.reset();
}

void forget_event_log() {
  std::lock_guard lock(active_slot().mutex);
  active_slot().log.reset();
  active_slot().pending_move.reset();
}

asio::awaitable<std::expected<void, std::string>> move_event_log_aside(const std::filesystem::path& dir,
                                                                       runtime::Clock& clock) {
  const auto from = dir / kEventLogName;
  const auto to = dir / kSendingLogName;
  auto active = active_event_log();
  if (!active || active->file->path() != from) co_return move_if_present(from, to);

  auto moving = take_pending_move();
  if (moving) {
    // A move that ended while nobody waited: its file is aside unless an upload sent it since.
    auto ended = moving->try_recv();
    if (ended && *ended && std::filesystem::exists(to)) co_return std::move(*ended);
    if (ended || ended.error().kind() != runtime::Error::Kind::Empty) moving.reset();
  }
  if (!moving) {
    auto [sender, receiver] = runtime::oneshot<MoveOutcome>();
    auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
    const bool queued = active->writer.run_in_order(
        [file = active->file, to, shared_sender] { shared_sender->send(file->move_aside(to)); });
    // The writer's thread has stopped: nothing appends to the file any more.
    if (!queued) co_return move_if_present(from, to);
    moving = std::make_shared<MoveReceiver>(std::move(receiver));
  }
  auto moved = co_await runtime::timeout(kMoveAsideLimit, moving->recv(), clock);
  if (!moved) {
    keep_pending_move(std::move(moving));
    co_return std::unexpected(std::string("the log writer did not reach the move in time"));
  }
  if (!*moved) co_return std::unexpected(std::string("the log writer stopped before the move"));
  co_return std::move(**moved);
}

}  // namespace vk::app::service::logger
