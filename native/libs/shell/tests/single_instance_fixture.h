#pragma once
// The single-instance guard's tests share a fixture that gives each test a fresh folder for the
// guard, and a raw connection to its socket as any program of this user could open one.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vk::shell::testing {

inline constexpr std::chrono::seconds generous{30};  // what a test waits at most for something that must happen

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("shell-instance-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    dir_ = root_ / "instance";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A raw connection to the guard's socket, as any program of this user could open one.
  int connect_raw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir_ / "instance.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

}  // namespace vk::shell::testing
