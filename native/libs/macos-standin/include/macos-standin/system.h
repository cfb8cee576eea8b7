#pragma once

// The system-information side of the stand-in: the real process table from /proc, the BSD file
// flags of executables (which Linux files do not have: they are kept in memory, set by tests),
// and the path of the running executable.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace vk::macos_standin {

enum class ProcessStatus { Run, Sleep, Idle, Stop, Zombie, Dead, Unknown };

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;                          // as the system reports it, at most 15 bytes here
  std::optional<std::filesystem::path> exe;  // unknown when the link cannot be read
  ProcessStatus status = ProcessStatus::Unknown;
  // When the process started, in clock ticks since boot: with the pid it names one process, as a
  // pid alone does not once the pid is reused.
  std::uint64_t start_time = 0;
};

// A snapshot of the process table that is refreshed on demand.
class ProcessTable {
 public:
  // Reads every process; processes that have ended drop out.
  void refresh();
  // Reads only these processes, dropping those that have ended, and leaves the others as they were.
  void refresh(std::span<const pid_t> pids);

  const ProcessInfo* find(pid_t pid) const;
  const std::map<pid_t, ProcessInfo>& processes() const { return processes_; }

  // Driver: puts `process` into the snapshot as it stands, until the next refresh reads it again.
  void insert(ProcessInfo process) { processes_[process.pid] = std::move(process); }

 private:
  std::map<pid_t, ProcessInfo> processes_;
};

// Reads one process from /proc; nothing when it does not exist (any more).
std::optional<ProcessInfo> read_process(pid_t pid);

// The file flag of files protected by System Integrity Protection.
inline constexpr std::uint32_t SF_RESTRICTED = 0x80000;

// The BSD file flags of `path`: the file must exist (else the system's error text); its flags are
// those a test set, 0 otherwise.
std::expected<std::uint32_t, std::string> file_flags(const std::filesystem::path& path);
void set_file_flags(const std::filesystem::path& path, std::uint32_t flags);

// The path of the running executable, or the system's error text. A test may pretend another.
std::expected<std::filesystem::path, std::string> current_executable_path();
void set_executable_path(std::optional<std::filesystem::path> path);

}  // namespace vk::macos_standin
