/*
 * Gives its owner a uniquely named folder under the system's temporary directory and deletes it
 * with everything in it on destruction.
 */
#pragma once

// A private temporary folder per test, removed afterwards.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace vk::macos_standin::testing {

class TempDir {
public:
  TempDir() {
    // The process id separates test programs running side by side, and the atomic counter
    // separates objects within one program, across threads too.
    static std::atomic<int> counter;
    path_ = std::filesystem::temp_directory_path() /
            ("vk-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace vk::macos_standin::testing
