/*
 * Answers whether a name has an address by driving a c-ares channel on the calling thread. The
 * constructor sets the channel up with the given servers, and a channel that cannot be set up
 * stays null, which makes uncached lookups answer false. A lookup goes through the cache, then the
 * name check, then a poll loop that feeds socket events to c-ares until its callback fills the
 * outcome or the deadline passes. The cache has no lock, so lookups on one resolver must follow
 * one another, as a run's do.
 */
#include "resolver.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "tracing/tracing.h"

namespace vk::diagnostics {
namespace {

constexpr std::string_view kTarget = "diagnostics";

void init_library() {
  // The library's global set-up must come before the first channel, and several resolvers may be
  // constructed at once.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Outcome {
  bool done = false;
  bool found = false;
};

// c-ares calls this from inside the calls that look_up makes, so the outcome on that function's
// stack is still alive. The callback owns the address list and has to free it.
void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto& outcome = *static_cast<Outcome*>(arg);
  outcome.done = true;
  outcome.found = status == ARES_SUCCESS && info != nullptr && info->nodes != nullptr;
  if (info != nullptr) ares_freeaddrinfo(info);
}

}  // namespace

bool is_domain_name(const std::string& name) {
  std::string_view rest(name);
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // The length is measured without the final dot, and "." alone is refused as empty.
  if (rest.empty() || rest.size() > 253) return false;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
      return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A dot with nothing after it is left only when the name ended in two: "a.." loses one above
    // and is refused here, where the loop would otherwise end and accept it.
    if (rest.empty()) return false;
  }
  return true;
}

// With a limit of 5000 ms and 2 attempts a lookup gets 10 s in all; attempts below 1 count as 1.
Resolver::Resolver(const std::vector<std::string>& servers, std::chrono::milliseconds query_limit, int attempts)
    : lookup_limit_(query_limit * std::max(attempts, 1)) {
  init_library();
  ares_options options{};
  // The name is asked as it stands, without the search domains of the machine.
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = static_cast<int>(query_limit.count());
  options.tries = std::max(attempts, 1);
  char lookups[] = "fb";  // the hosts file, then the servers
  options.lookups = lookups;
  // c-ares reads only the fields named in this mask, so a new option needs its bit here too.
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
    VK_WARN(kTarget, "DNS resolver could not be created");
    channel_ = nullptr;
    return;
  }
  std::string csv;
  for (const auto& server : servers) csv += (csv.empty() ? "" : ",") + server;
  if (const int set = ares_set_servers_ports_csv(channel_, csv.c_str()); set != ARES_SUCCESS) {
    VK_WARN(kTarget, "DNS servers refused", tracing::field("servers", csv),
            tracing::field("error", std::string(ares_strerror(set))));
    // The channel is given up, so that no lookup goes to servers other than those asked for.
    ares_destroy(channel_);
    channel_ = nullptr;
  }
}

Resolver::~Resolver() {
  if (channel_ != nullptr) ares_destroy(channel_);
}

bool Resolver::resolves(const std::string& name) {
  if (const auto cached = cache_.find(name); cached != cache_.end()) return cached->second;
  const bool found = look_up(name);
  // Failures are kept as well as successes. Once 32 names are stored, further ones are still
  // answered but looked up again each time.
  if (cache_.size() < kCacheSize) cache_.emplace(name, found);
  return found;
}

// Drives c-ares on this thread until the answer comes or the lookup's time is up; the servers
// that were not asked yet are then given up with the query.
bool Resolver::look_up(const std::string& name) {
  if (channel_ == nullptr || !is_domain_name(name)) return false;
  Outcome outcome;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // The callback may run before this call returns, for instance for a name in the hosts file; the
  // loop is then skipped.
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, on_answer, &outcome);
  const auto deadline = std::chrono::steady_clock::now() + lookup_limit_;
  while (!outcome.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Cancelling runs the callback at once, so c-ares holds no pointer to the outcome after this
      // function returns.
      ares_cancel(channel_);  // answers the query with ARES_ECANCELLED
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    // Rebuilt on every round, because c-ares opens and closes sockets as it moves between servers
    // and protocols.
    std::vector<pollfd> watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) watched.push_back({sockets[i], events, 0});
    }
    timeval most{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval wait{};
    ares_timeout(channel_, &most, &wait);
    const int wait_ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = ::poll(watched.data(), watched.size(), wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const auto& socket : watched) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket, notices the
      // failure and can move on.
      const bool readable = (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (socket.revents & POLLOUT) != 0;
      if (readable || writable)
        ares_process_fd(channel_, readable ? socket.fd : ARES_SOCKET_BAD, writable ? socket.fd : ARES_SOCKET_BAD);
    }
  }
  return outcome.found;
}

}  // namespace vk::diagnostics
