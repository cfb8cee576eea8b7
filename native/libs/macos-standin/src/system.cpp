/*
 * Reads process information from /proc into a table, and keeps file flags and an executable path
 * override in memory. One parser serves both refreshes: the first rebuilds the whole table, the
 * second updates just the pids it is given. The flags and the override live in the shared State
 * under its mutex, whereas the table takes no lock of its own.
 */
#include "macos-standin/system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "standin_state.h"

namespace vk::macos_standin {
namespace fs = std::filesystem;

namespace {

ProcessStatus status_of(char state) {
  switch (state) {
    case 'R': return ProcessStatus::Run;
    case 'S': return ProcessStatus::Sleep;
    case 'D':
    case 'I': return ProcessStatus::Idle;
    case 'T':
    case 't': return ProcessStatus::Stop;
    case 'Z': return ProcessStatus::Zombie;
    case 'X':
    case 'x': return ProcessStatus::Dead;
    default: return ProcessStatus::Unknown;
  }
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
  const auto dir = fs::path("/proc") / std::to_string(pid);
  std::ifstream stat_file(dir / "stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // "pid (name) S ...": the name may itself hold parentheses and blanks, so take the last ')'.
  const auto open = stat.find('(');
  // For "7 (a) b) S 1" the first '(' is at 2 and the last ')' at 7, so the name is "a) b" and the
  // state is the character at 9. The check below makes sure that position exists.
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = stat.substr(open + 1, close - open - 1);
  info.status = status_of(stat[close + 2]);
  // After the name come blank-separated fields from the state (field 3) on; the start time is field 22.
  const char* cursor = stat.c_str() + close + 2;
  // Takes 19 steps, each past one blank, to get from field 3 to field 22. If the line ends early,
  // cursor becomes null and start_time is not assigned.
  for (int field = 3; field < 22 && cursor; ++field) {
    cursor = std::strchr(cursor, ' ');
    if (cursor) ++cursor;
  }
  if (cursor) info.start_time = std::strtoull(cursor, nullptr, 10);
  // The link can be unreadable, for instance for another user's process; the process is then still
  // reported, without its exe.
  std::error_code error;
  if (auto exe = fs::read_symlink(dir / "exe", error); !error) info.exe = std::move(exe);
  return info;
}

void ProcessTable::refresh() {
  // Starting empty makes processes that have ended disappear from the table.
  processes_.clear();
  // Processes come and go while /proc is listed: a step of the listing that fails ends it with the
  // processes read so far, and throws nothing (the range-for's increment would).
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const auto name = entry->path().filename().string();
    // /proc also has entries such as "self" and "meminfo"; only names made of digits are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = read_process(static_cast<pid_t>(std::stol(name)))) processes_[info->pid] = std::move(*info);
  }
}

void ProcessTable::refresh(std::span<const pid_t> pids) {
  for (pid_t pid : pids) {
    if (auto info = read_process(pid)) {
      processes_[pid] = std::move(*info);
    } else {
      // A pid that can no longer be read is removed, so no old entry outlives its process.
      processes_.erase(pid);
    }
  }
}

// The pointer refers into the table, so a later refresh may invalidate it.
const ProcessInfo* ProcessTable::find(pid_t pid) const {
  const auto found = processes_.find(pid);
  return found == processes_.end() ? nullptr : &found->second;
}

std::expected<std::uint32_t, std::string> file_flags(const fs::path& path) {
  struct stat info {};
  // The path must exist even if flags were recorded for it. An existing path without recorded
  // flags gives 0.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::system_category().message(errno));
  auto& state = detail::state();
  std::lock_guard lock(state.mutex);
  const auto found = state.file_flags.find(path);
  return found == state.file_flags.end() ? 0u : found->second;
}

void set_file_flags(const fs::path& path, std::uint32_t flags) {
  auto& state = detail::state();
  std::lock_guard lock(state.mutex);
  // The path is stored as spelled, so flags set through a link or a relative path are not found
  // under another spelling of the same file.
  state.file_flags[path] = flags;
}

std::expected<fs::path, std::string> current_executable_path() {
  {
    auto& state = detail::state();
    std::lock_guard lock(state.mutex);
    if (state.executable_path) return *state.executable_path;
  }
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

// Passing nullopt makes current_executable_path read /proc/self/exe again.
void set_executable_path(std::optional<fs::path> path) {
  auto& state = detail::state();
  std::lock_guard lock(state.mutex);
  state.executable_path = std::move(path);
}

}  // namespace vk::macos_standin
