/*
 * Starts child processes, feeds and drains their standard streams, and reaps them. Child, for
 * coroutines, and run(), for a blocking caller, both go through start(), which prepares the
 * streams, spawns the program and opens a pidfd. The pidfd becomes readable when the child ends,
 * so that end can be awaited like any other descriptor. A child must be reaped exactly once, which
 * Child tracks in reaped_; since reap() blocks until the child has ended, the coroutines call it
 * only after the pidfd has become readable.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

extern char** environ;

namespace vk::runtime {
namespace {

// Makes an operation return its error as a value instead of throwing it, so end of file and
// cancellation are handled in line.
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Called through syscall(): this C library's <sys/pidfd.h> declares them without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Error system_failure(Error::Kind kind, int error) { return Error(kind, std::system_category().message(error)); }

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The old descriptor moves into `other` and is closed when that is destroyed; for `fd = Fd()`
    // this is at the end of the statement.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller then has to close it.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Started {
  pid_t pid;
  Fd pidfd;
  Fd input;  // our end of the child's standard input, when there is input
  Fd out;
  Fd err;
};

// Closes the child's ends in the parent and releases the spawn attributes on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::expected<pid_t, Error> spawn_with(const Command& command, SpawnSetup& setup);
std::expected<Started, Error> open_pidfd(pid_t pid, Fd input, Fd out, Fd err);

std::expected<std::pair<Fd, Fd>, Error> make_pipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of children started meanwhile on other threads. A copy of
  // the write end held there would delay end of file for the reader.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_failure(Error::Kind::SpawnFailed, errno));
  return std::pair{Fd(ends[0]), Fd(ends[1])};
}

std::expected<Started, Error> start(const Command& command) {
  if (command.argv.empty()) return std::unexpected(Error(Error::Kind::SpawnFailed, "no program given"));
  if (command.inherit_stdio && command.input) {
    return std::unexpected(Error(Error::Kind::SpawnFailed, "input given to a child that inherits standard input"));
  }

  SpawnSetup setup;
  if (command.inherit_stdio) {
    auto pid = spawn_with(command, setup);
    if (!pid) return std::unexpected(pid.error());
    // The empty descriptors mark inherited streams, which the reading code skips.
    return open_pidfd(*pid, {}, {}, {});
  }

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // Input goes through a socket rather than a pipe so that writing to a child that stopped
  // reading fails with EPIPE (sent with MSG_NOSIGNAL) instead of raising SIGPIPE here.
  Fd input, child_input;
  if (command.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(system_failure(Error::Kind::SpawnFailed, errno));
    }
    input = Fd(pair[0]);
    child_input = Fd(pair[1]);
  } else {
    child_input = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_input) return std::unexpected(system_failure(Error::Kind::SpawnFailed, errno));
  }

  // The copies made by dup2 do not carry close-on-exec, so they survive the exec while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&setup.actions, child_input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), STDERR_FILENO);
  auto pid = spawn_with(command, setup);
  if (!pid) return std::unexpected(pid.error());
  // The child's ends are closed in this process when the local variables go out of scope. If they
  // stayed open, reading the outputs would never reach end of file.
  return open_pidfd(*pid, std::move(input), std::move(out->first), std::move(err->first));
}

// Starts the program with the standard-stream set-up already in `setup`.
std::expected<pid_t, Error> spawn_with(const Command& command, SpawnSetup& setup) {
  if (command.working_directory) {
    // Takes effect in the child before the exec, so a program path such as ./tool is resolved
    // against this directory.
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
  }
  // Descriptors that other code opened without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // An ignored SIGPIPE and a blocked signal mask would be inherited through exec.
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &pipe_signal);
  // The mask and the default signals set above are ignored unless these flags are given.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& argument : command.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (command.environment) {
    for (const auto& [name, value] : *command.environment) variables.push_back(name + "=" + value);
    // Pointers are taken only once `variables` is complete, because its growth moves the strings
    // and would leave earlier pointers dangling.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  pid_t pid;
  // posix_spawnp returns the error number rather than setting errno.
  int failed = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(),
                              command.environment ? envp.data() : environ);
  if (failed != 0) return std::unexpected(system_failure(Error::Kind::SpawnFailed, failed));
  return pid;
}

std::expected<Started, Error> open_pidfd(pid_t pid, Fd input, Fd out, Fd err) {
  // The child has not been reaped yet, so its pid still names it even if it has already ended.
  Fd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // Saved before kill() and waitpid() can overwrite it. The child is then ended and reaped,
    // because without a pidfd the caller could not manage it.
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(system_failure(Error::Kind::SpawnFailed, error));
  }
  return Started{pid, std::move(pidfd), std::move(input), std::move(out), std::move(err)};
}

// Reaps the ended child.
ExitStatus reap(pid_t pid) {
  siginfo_t info{};
  // A signal handler may interrupt the wait, which then starts over.
  while (::waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
  }
  ExitStatus status;
  // si_status holds the exit code or the signal number depending on si_code: exit(3) gives code 3,
  // a kill by SIGKILL gives signal 9.
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
    status.core_dumped = info.si_code == CLD_DUMPED;
  }
  return status;
}

bool is_broken_pipe(const std::error_code& error) {
  return error == asio::error::broken_pipe || error == asio::error::connection_reset;
}

asio::awaitable<std::expected<std::string, Error>> read_to_end(asio::posix::stream_descriptor& stream) {
  std::string data;
  if (!stream.is_open()) co_return data;  // an inherited stream
  std::array<char, 65536> chunk;
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(chunk), no_throw);
    // Appended before the error is looked at, so bytes delivered along with an error are not lost.
    data.append(chunk.data(), count);
    if (error == asio::error::eof) co_return data;
    if (error) co_return std::unexpected(Error(Error::Kind::Io, error.message()));
  }
}

// A child that stops reading its input early is not an error.
asio::awaitable<std::expected<void, Error>> write_all(asio::local::stream_protocol::socket& socket,
                                                      const std::optional<std::string>& bytes) {
  // Without input the socket was never opened, so there is nothing to close either.
  if (!bytes) co_return std::expected<void, Error>();
  auto [error, count] = co_await asio::async_write(socket, asio::buffer(*bytes), no_throw);
  // Closing is what gives the child end of file on its standard input; a child that reads to the
  // end would otherwise wait forever.
  socket.close();
  if (error && !is_broken_pipe(error)) co_return std::unexpected(Error(Error::Kind::Io, error.message()));
  co_return std::expected<void, Error>();
}

}  // namespace

std::expected<Child, Error> Child::spawn(const asio::any_io_executor& executor, const Command& command) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  // release() hands each descriptor over to the new Child, so that `started` does not close it as
  // well.
  return Child(executor, started->pid, started->pidfd.release(), started->input.release(), started->out.release(),
               started->err.release(), command.input);
}

Child::Child(const asio::any_io_executor& executor, pid_t pid, int pidfd, int input_fd, int out_fd, int err_fd,
             std::optional<std::string> input)
    : pid_(pid),
      exit_(executor, pidfd),
      input_(executor),
      out_(executor),
      err_(executor),
      input_bytes_(std::move(input)) {
  if (input_fd >= 0) input_.assign(asio::local::stream_protocol(), input_fd);
  if (out_fd >= 0) out_.assign(out_fd);
  if (err_fd >= 0) err_.assign(err_fd);
}

// The moved-from object is marked as reaped, so its destructor does not start a second reaper for
// the same pid.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(std::exchange(other.reaped_, true)),
      exit_(std::move(other.exit_)),
      input_(std::move(other.input_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      input_bytes_(std::move(other.input_bytes_)) {}

Child::~Child() {
  if (reaped_) return;
  // Still running, or ended and not yet reaped: reap it whenever it ends, so that it does not
  // stay a zombie.
  std::thread([pid = pid_] { reap(pid); }).detach();
}

std::expected<ProcessHandle, Error> ProcessHandle::open(pid_t pid) {
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) return std::unexpected(system_failure(Error::Kind::Io, errno));
  return ProcessHandle(pid, pidfd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // After the swap `other` owns the previous pidfd and closes it in its destructor.
  std::swap(pid_, other.pid_);
  std::swap(pidfd_, other.pidfd_);
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<void, Error> ProcessHandle::signal(int signal) {
  // ESRCH means that the process has already ended, which counts as success.
  if (pidfd_send_signal(pidfd_, signal) != 0 && errno != ESRCH) {
    return std::unexpected(system_failure(Error::Kind::Io, errno));
  }
  return {};
}

std::expected<void, Error> Child::kill(int signal) {
  if (reaped_) return {};
  // Signalled through the pidfd, which cannot reach a later process that was given the same pid.
  if (pidfd_send_signal(exit_.native_handle(), signal) != 0 && errno != ESRCH) {
    return std::unexpected(system_failure(Error::Kind::Io, errno));
  }
  return {};
}

asio::awaitable<std::expected<Output, Error>> Child::wait_with_output() {
  using namespace asio::experimental::awaitable_operators;
  // All three run at once, since a child blocked on one full pipe would never get to the others.
  // Their failures are returned as values, so one that fails does not cancel the rest. Reading
  // ends only when every holder of the write end has closed it, including any processes the child
  // started itself.
  auto [out, err, written] = co_await (read_to_end(out_) && read_to_end(err_) && write_all(input_, input_bytes_));
  auto [waited] = co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read, no_throw);
  // Returns without reaping, which leaves reaped_ false and the child to the destructor.
  if (waited) co_return std::unexpected(Error(Error::Kind::Cancelled, waited.message()));
  Output output{reap(pid_), {}, {}};
  reaped_ = true;
  // Stream errors are returned only now, after the child has been reaped.
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  if (!written) co_return std::unexpected(written.error());
  output.out = std::move(*out);
  output.err = std::move(*err);
  co_return output;
}

// Does not read the outputs, so a child that fills a pipe nobody drains will not end and the wait
// goes on.
asio::awaitable<std::expected<ExitStatus, Error>> Child::wait() {
  // A cancelled wait must not reap: that would block until the child ends.
  auto [error] = co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read, no_throw);
  if (error) co_return std::unexpected(Error(Error::Kind::Cancelled, error.message()));
  auto status = reap(pid_);
  reaped_ = true;
  co_return status;
}

asio::awaitable<std::expected<Output, Error>> output(Command command) {
  auto child = Child::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(child.error());
  co_return co_await child->wait_with_output();
}

// Blocks the calling thread until the child has ended or the limit has passed, in which case the
// child is killed.
std::expected<Output, Error> run(const Command& command,
                                 std::optional<std::chrono::steady_clock::duration> time_limit) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  const auto deadline = time_limit ? std::optional(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
  // Milliseconds left for poll(): -1 without a limit, rounded up so that the deadline has passed at 0.
  const auto left = [&]() -> int {
    if (!deadline) return -1;
    // With 0.3 ms left this gives 1, where rounding down would give 0 and report a timeout too
    // early. A deadline already passed is clamped to 0, because a negative value would make poll()
    // wait without limit.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(rest.count(), 0, std::numeric_limits<int>::max()));
  };
  Output output;
  // A view into command.input that shrinks from the front as bytes are sent.
  std::string_view unsent = command.input ? std::string_view(*command.input) : std::string_view();
  std::optional<Error> failure;
  bool timed_out = false;
  struct Stream {
    Fd& fd;
    std::string& data;
  } streams[] = {{started->out, output.out}, {started->err, output.err}};
  // One poll loop feeds the input and drains both outputs, so no pipe can fill up and stall; the
  // child's end is awaited in the same loop once the streams are done.
  while (!timed_out) {
    // Built anew in each round, because streams drop out as they are closed.
    std::vector<pollfd> polled;
    for (auto& stream : streams) {
      if (stream.fd) polled.push_back({stream.fd.get(), POLLIN, 0});
    }
    if (started->input) polled.push_back({started->input.get(), POLLOUT, 0});
    // Taken before the pidfd is added. The pidfd joins only when no stream is left, so output
    // written just before the child ended is still collected.
    const bool streams_done = polled.empty();
    if (streams_done) polled.push_back({started->pidfd.get(), POLLIN, 0});
    const int ready_count = ::poll(polled.data(), polled.size(), left());
    if (ready_count < 0) {
      if (errno == EINTR) continue;
      failure = system_failure(Error::Kind::Io, errno);
      break;
    }
    if (ready_count == 0) {
      timed_out = true;
      break;
    }
    if (streams_done) break;
    for (const auto& ready : polled) {
      // A hang-up or an error also sets revents, and the read or send below then finds out which
      // it is.
      if (ready.revents == 0) continue;
      if (started->input && ready.fd == started->input.get()) {
        // POLLOUT promises some room, not enough for all the rest. A blocking send could stall
        // here while the child waits for its output to be drained.
        ssize_t sent = ::send(ready.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) unsent.remove_prefix(static_cast<std::size_t>(sent));
        // Closed when everything is sent, which also covers empty input, and when the child no
        // longer reads, which is not recorded as a failure. EINTR and EAGAIN leave it open for the
        // next round.
        if (unsent.empty() || (sent < 0 && errno != EINTR && errno != EAGAIN)) started->input = Fd();
        continue;
      }
      for (auto& stream : streams) {
        if (!stream.fd || ready.fd != stream.fd.get()) continue;
        std::array<char, 65536> chunk;
        ssize_t count = ::read(ready.fd, chunk.data(), chunk.size());
        if (count > 0) {
          stream.data.append(chunk.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
          // A failed read closes only this stream; the loop goes on with the others and the
          // failure is returned after the child is reaped.
          if (count < 0) failure = system_failure(Error::Kind::Io, errno);
          stream.fd = Fd();
        }
      }
    }
  }
  // Closed before the wait, so that a child still writing sees a broken pipe instead of hanging.
  started->input = Fd();
  started->out = Fd();
  started->err = Fd();
  // Must come before reap(), which would otherwise block for as long as the child keeps running.
  if (timed_out) (void)pidfd_send_signal(started->pidfd.get(), SIGKILL);
  output.status = reap(started->pid);
  // A timeout takes precedence over a stream failure, and the output collected so far is dropped.
  if (timed_out) return std::unexpected(Error(Error::Kind::TimedOut));
  if (failure) return std::unexpected(*failure);
  return output;
}

}  // namespace vk::runtime
