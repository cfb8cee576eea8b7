#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "runtime/error.h"

namespace vk::runtime {

// What the panic hook is told about one fatal error.
struct PanicInfo {
  // The error's text: the message given to panic(), or what() of an exception that escaped a
  // task. Empty when the error carried no text (an exception not derived from std::exception).
  std::optional<std::string> message;
  // Where panic() was called; empty for an exception that escaped a task.
  std::optional<std::source_location> location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide panic hook and returns the previous one. The hook runs on the thread
// where the fatal error was raised, possibly on several threads at once. The default hook writes
// one line to standard error. An empty hook restores the default.
PanicHook set_panic_hook(PanicHook hook);

// What the default hook does: writes "panicked at <file>:<line>:<column>: <message>" (without
// the location when there is none) as one line to standard error. A replacement hook calls it
// to keep a fatal error visible whatever else it does.
void write_panic_line(const PanicInfo& info);

// Raises a fatal error: the panic hook sees `message` and the caller's location, then the error
// ends the current runtime task (its join handle reports Error::Kind::Panicked) or, outside any
// task or blocking job, the process with exit status 101.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Hands an exception that ended work outside any runtime task (on a thread of its own, say) to
// the panic hook as a fatal error, without unwinding or ending the process: the caller decides
// what follows. The hook sees what() of a std::exception and no text for any other exception; a
// panic that panic() raised has reached the hook already and is not reported again.
void report_fatal(std::exception_ptr error);

namespace detail {

// The exception that carries a panic out of the code that raised it to the task that ends.
// Deliberately not a std::exception, so that `catch (const std::exception&)` does not swallow it.
struct PanicUnwind {
  PanicInfo info;
};

// Calls the process-wide hook.
void report_panic(const PanicInfo& info);
// Turns an exception that ended a task into the hook's view of it (without calling the hook).
PanicInfo panic_info_of(std::exception_ptr error);
// Continues the panic (or cancellation) that ended a task in the thread that waited for it,
// without calling the hook again: ends the current task, or the process when no task catches it.
[[noreturn]] void resume_panic(const Error& ended);

// Marks the current thread as running a task or blocking job: a panic raised while one is alive
// unwinds to the task instead of ending the process.
class PanicCatcher {
 public:
  PanicCatcher();
  ~PanicCatcher();
  PanicCatcher(const PanicCatcher&) = delete;
  PanicCatcher& operator=(const PanicCatcher&) = delete;
};

}  // namespace detail
}  // namespace vk::runtime
