#pragma once

// Test helpers for real files: a private temporary folder (mode 0700) removed with everything in
// it afterwards, whole-file reads and writes; and how long a test waits for anything.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vk::test_files {

// How long a test waits for anything before it fails and says what it waited for: `limit`, which
// is generous, and VK_TEST_TIME_SCALE times longer in a build known to be slow (the sanitizers').
inline std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const char* scale = std::getenv("VK_TEST_TIME_SCALE");
  return limit * std::max(scale ? std::atoi(scale) : 1, 1);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace vk::test_files
