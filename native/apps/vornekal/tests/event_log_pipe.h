#pragma once
// The event log of a program a test starts, as a pipe that the test reads, as a disk that stalls:
// the program's writer waits while the test does not read. The program must have written out
// what it logged before it ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk::app::testing {

class StallingEventLog {
 public:
  // `deadline`: how long the test reads at most.
  StallingEventLog(const std::filesystem::path& file, std::chrono::seconds deadline) : deadline_(deadline) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    if (::mkfifo(file.c_str(), 0600) != 0) return;
    fd_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) ::fcntl(fd_, F_SETPIPE_SZ, 4096);  // some six entries
  }
  ~StallingEventLog() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StallingEventLog(const StallingEventLog&) = delete;
  StallingEventLog& operator=(const StallingEventLog&) = delete;

  bool ready() const { return fd_ >= 0; }

  // Reads what arrives until the program has closed the pipe; call once the program has opened it.
  void start_reading() {
    reader_ = std::thread([this] {
      using namespace std::chrono_literals;
      const auto until = std::chrono::steady_clock::now() + deadline_;
      char buffer[4096];
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (std::chrono::steady_clock::now() < resume_.load()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 25) <= 0) continue;
        const auto n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return;
        if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // From now on reads nothing: what the program logs waits in its writer once the pipe is full.
  void stall() { resume_ = std::chrono::steady_clock::time_point::max(); }
  // Reads again `pause` from now.
  void resume_in(std::chrono::milliseconds pause) { resume_ = std::chrono::steady_clock::now() + pause; }

  // What reached the pipe, once the program has closed it (or the deadline has passed).
  const std::string& text() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  std::chrono::seconds deadline_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<std::chrono::steady_clock::time_point> resume_{};
  std::thread reader_;
  std::string text_;
};

// The messages of the event log's entries, each with its fields: message="..." field="...".
inline std::vector<std::string> logged_messages(const std::string& event_log) {
  std::vector<std::string> messages;
  std::istringstream lines(event_log);
  for (std::string line; std::getline(lines, line);) {
    // A line that is no JSON object (one cut short) is kept as unreadable instead of ending the test.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    messages.push_back(entry.is_object() ? entry.value("message", "unreadable: " + line) : "unreadable: " + line);
  }
  return messages;
}

}  // namespace vk::app::testing
