#pragma once

#include <ares.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vk::diagnostics {

// The run's own DNS resolver: the hosts file first, then the given servers directly, never the
// system's resolver configuration. Blocking: a lookup runs on the blocking pool.
class Resolver {
 public:
  Resolver(const std::vector<std::string>& servers, std::chrono::milliseconds query_limit, int attempts);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Whether `name` has at least one address. A lookup ends within attempts times the query limit;
  // answers are kept for the resolver's life.
  bool resolves(const std::string& name);

 private:
  bool look_up(const std::string& name);

  static constexpr std::size_t kCacheSize = 32;
  ares_channel channel_ = nullptr;
  std::chrono::milliseconds lookup_limit_;
  std::map<std::string, bool> cache_;
};

// Whether `name` can be asked for at all: dot-separated labels of letters, digits, "-" and "_",
// each 1 to 63 long, 253 at most in all, an optional final dot.
bool is_domain_name(const std::string& name);

}  // namespace vk::diagnostics
