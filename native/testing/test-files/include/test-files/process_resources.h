#pragma once
// What a test or benchmark reads and bounds of its own process: resident memory and the limit of
// open descriptors.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>

namespace vk::test_files {

// This process's resident memory in bytes, 0 when it cannot be read.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a thousand connections holding a short read buffer each may add to resident memory: a few
// MiB, several times that under a sanitizer, which shadows every byte touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kCrowdedConnectionsAllowance = 256 * 1024 * 1024;
#else
inline constexpr std::size_t kCrowdedConnectionsAllowance = 64 * 1024 * 1024;
#endif

// Sets the soft limit of open descriptors for the scope's duration.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit changed = before_;
    changed.rlim_cur = std::min(soft, before_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &changed);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit before_{};
};

}  // namespace vk::test_files
