/*
 * Reports a panic and then ends either the work or the process. While a PanicCatcher lives on the
 * thread, the panic travels as a PanicUnwind exception; otherwise the process exits with code 101.
 * panic() reports before it unwinds, through the installed hook or else as a line on standard
 * error, and report_fatal() relies on that order to avoid a second report.
 */
#include "runtime/panic.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace vk::runtime {
namespace {

std::mutex hook_mutex;
PanicHook hook;

// Catchers alive on this thread, counted so that they can nest; each must be destroyed on the
// thread that built it.
thread_local int catchers = 0;

[[noreturn]] void unwind_or_exit(PanicInfo info) {
  if (catchers > 0) throw detail::PanicUnwind{std::move(info)};
  // _Exit runs no destructors or exit handlers, so buffered output is flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

void write_panic_line(const PanicInfo& info) {
  std::string where = info.location ? fmt::format(" at {}:{}:{}", info.location->file_name(), info.location->line(),
                                                  info.location->column())
                                    : std::string();
  fmt::print(stderr, "panicked{}: {}\n", where, info.message.value_or("unknown panic payload"));
}

PanicHook set_panic_hook(PanicHook replacement) {
  std::lock_guard lock(hook_mutex);
  return std::exchange(hook, std::move(replacement));
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), where};
  detail::report_panic(info);
  unwind_or_exit(std::move(info));
}

namespace detail {

void report_panic(const PanicInfo& info) {
  PanicHook current;
  {
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // set_panic_hook() without deadlock.
    std::lock_guard lock(hook_mutex);
    current = hook;
  }
  if (current) {
    current(info);
  } else {
    write_panic_line(info);
  }
}

PanicInfo panic_info_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanicUnwind& unwind) {
    return unwind.info;
  } catch (const std::exception& exception) {
    return PanicInfo{exception.what(), std::nullopt};
  } catch (...) {
    return PanicInfo{};
  }
}

bool is_panic_unwind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanicUnwind&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Asio's awaitable operators gather the failures of parallel branches into one
// multiple_exceptions, which stands for its first: when a task that waits on several branches is
// ended, each branch ends with operation_aborted.
bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& gathered) {
    return is_operation_aborted(gathered.first_exception());
  } catch (...) {
    return false;
  }
}

// Continues a panic from the error a task ended with, without reporting it again. An error of
// another kind becomes a panic with its text as the message.
void resume_panic(const Error& ended) {
  PanicInfo info;
  if (ended.kind() != Error::Kind::Panicked) {
    info.message = ended.to_string();
  } else if (!ended.detail().empty()) {
    info.message = ended.detail();
  }
  info.location = ended.location();
  unwind_or_exit(std::move(info));
}

PanicCatcher::PanicCatcher() { ++catchers; }
PanicCatcher::~PanicCatcher() { --catchers; }

}  // namespace detail

void report_fatal(std::exception_ptr error) {
  if (!detail::is_panic_unwind(error)) detail::report_panic(detail::panic_info_of(error));
}

}  // namespace vk::runtime
