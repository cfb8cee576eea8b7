#pragma once
// A steady load on the real application, for watching its memory: rounds of the commands the
// frontend sends from the main page, a child web view opened, driven and closed, and pings to the
// lockdown executor over its IPC endpoint, on new connections and on the cached client. The
// process's resident memory and descriptors are read from /proc.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "http_test_server/http_test_server.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "page_driver.h"
#include "runtime/runtime.h"

namespace vk::app::testing {

// The resident set of this process in KiB (VmRSS), 0 when it cannot be read.
inline std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

inline std::size_t open_descriptors() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// What malloc has handed out and not taken back, in KiB: the part of resident memory that our
// code, GLib and GTK allocate (WebKit's own allocator and the engine's mappings are not in it).
inline std::uint64_t malloc_in_use_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
}

// What malloc's arenas hold free without having given it back to the system, in KiB.
inline std::uint64_t malloc_free_kib() { return ::mallinfo2().fordblks / 1024; }

// What the process holds after a number of rounds.
struct Sample {
  double seconds = 0;  // since the end of the warm-up
  std::uint64_t rounds = 0;
  std::uint64_t resident_kib = 0;
  std::uint64_t malloc_kib = 0;
  std::uint64_t malloc_free = 0;
  std::size_t descriptors = 0;
};

inline Sample sample(std::chrono::steady_clock::time_point since, std::uint64_t rounds) {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(),
          rounds,
          resident_kib(),
          malloc_in_use_kib(),
          malloc_free_kib(),
          open_descriptors()};
}

// One round, run in the main page: logging and metadata, plugin queries, an event subscription
// and its end, then a child web view through its life. Answers "ok" or the first failure.
constexpr const char* kRoundScript = R"js(
  const B = __VK_BRIDGE__;
  const [round, label, first, second] = ARGS;
  const failures = [];
  const call = async (command, args, failureExpected = false) => {
    try { await B.invoke(command, args); } catch (e) { if (!failureExpected) failures.push(command + ': ' + e); }
  };
  await call('send_info', { msg: `Info (F) - load round ${round}` });
  await call('send_debug', { msg: `Debug (F) - load round ${round}` });
  await call('send_warn', { msg: `Warning (F) - load round ${round}` });
  await call('insert_metadata', { key: 'exam_id', value: String(round) });
  if (round % 10 === 0) await call('clear_metadata', {});
  await call('plugin:battery|has_battery', {}, true);
  await call('plugin:keyboard-layout|get_keyboard_layouts', {}, true);
  await call('plugin:app|version', {});
  await call('plugin:window|is_fullscreen', { label: 'main' });
  // No backend is reachable: the call goes through the network manager and fails.
  await call('check_version_deprecation', { examId: round, studentEmail: 'load@example.org' }, true);
  const stop = await B.listen('network_ping', () => {});
  await stop();

  const events = [];
  const loaded = (count) => new Promise((resolve, reject) => {
    const end = Date.now() + 30000;
    const poll = () => events.filter((e) => e === 'Success').length >= count ? resolve()
      : Date.now() > end ? reject('no Success event, got ' + events.join(',')) : setTimeout(poll, 20);
    poll();
  });
  await call('open_webview', { onEvent: new B.Channel((m) => events.push(m.event)), payload: {
    label, url: first, displayMode: 'FullScreen', navigationRestriction: 'Domain', top: 40,
    allowTextCopy: round % 2 === 0, allowContentDownload: false } });
  try { await loaded(1); } catch (e) { failures.push(e); }
  await call('update_display_mode', { label, displayMode: 'SplitScreen' });
  await call('navigate_home', { label, url: second });
  await call('navigate_back', { label });
  await call('navigate_forward', { label });
  await call('refresh', { label });
  await call('hide_webview', { label });
  await call('hide_all_webviews', {});
  if (round % 2 === 0) await call('close_webview', { label });
  else await call('close_all_webviews', {});
  return failures.length ? failures[0] : 'ok';
)js";

constexpr const char* kChildPage =
    "<!doctype html><html><body><h1>Resource</h1><p>A page of an exam resource.</p>"
    "<input type='file'><video></video></body></html>";

// Drives the load from a thread of its own while the application's event loop runs.
class MemoryLoad {
 public:
  // `server` serves the child web views' pages.
  MemoryLoad(PageDriver& driver, http_test_server::HttpTestServer& server) : driver_(driver), server_(server) {
    server_.route("/resource/first", http_test_server::Response::html(kChildPage));
    server_.route("/resource/second", http_test_server::Response::html(kChildPage));
  }

  ~MemoryLoad() {
    // The cached client's socket belongs to this driver's runtime.
    lockdown_ipc::AsyncClientManager::reset();
  }

  // `warm_up` rounds, then rounds for `duration` and at least `at_least` of them (a busy machine
  // runs fewer in the time), with a sample after the warm-up and every `every` rounds after it;
  // empty, or what failed first.
  std::string run(std::uint64_t warm_up, std::chrono::steady_clock::duration duration, std::uint64_t every,
                  const std::function<void(const Sample&)>& seen, std::uint64_t at_least = 0) {
    std::uint64_t number = 0;
    for (; number < warm_up; ++number)
      if (auto done = round(number); done != "ok") return fmt::format("round {}: {}", number, done);
    const auto start = std::chrono::steady_clock::now();
    seen(sample(start, 0));
    std::uint64_t rounds = 0;
    while (std::chrono::steady_clock::now() - start < duration || rounds < at_least) {
      if (auto done = round(number++); done != "ok") return fmt::format("round {}: {}", number - 1, done);
      if (++rounds % every == 0) seen(sample(start, rounds));
    }
    if (rounds % every != 0) seen(sample(start, rounds));
    return {};
  }

  // One round; "ok" or what failed.
  std::string round(std::uint64_t number) {
    const shell::Json args{number, fmt::format("load-{}", number % 3), server_.url("/resource/first"),
                           server_.url("/resource/second")};
    std::string script = kRoundScript;
    script.replace(script.find("ARGS"), 4, args.dump());
    const std::string answer = driver_.run("app://", script);
    server_.clear_requests();  // the server's record would grow with the load
    if (answer != "\"ok\"") return "page: " + answer;
    return ping_executor();
  }

 private:
  // Pings on a new connection, then on the process's cached client.
  std::string ping_executor() {
    using lockdown_ipc::IpcRequest;
    const std::string endpoint(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
    return runtime_.block_on([endpoint]() -> asio::awaitable<std::string> {
      auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
      if (!client) co_return "connect: " + client.error().message();
      for (int ping = 0; ping < 3; ++ping) {
        auto reply = co_await client->send_request(IpcRequest{IpcRequest::Ping{}});
        if (!reply) co_return "ping: " + reply.error().message();
      }
      auto cached = co_await lockdown_ipc::AsyncClientManager::send_request(endpoint, IpcRequest{IpcRequest::Ping{}});
      if (!cached) co_return "cached ping: " + cached.error().message();
      co_return "ok";
    }());
  }

  PageDriver& driver_;
  http_test_server::HttpTestServer& server_;
  runtime::Runtime runtime_{1};
};

}  // namespace vk::app::testing
