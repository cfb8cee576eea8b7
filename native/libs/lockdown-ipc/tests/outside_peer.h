#pragma once
// A peer in another process of this user, as any program of the student's is: socat sends bytes
// to an endpoint's socket and hands back what came back until the server closed the connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/request.h"
#include "runtime/process.h"
#include "test-files/test_files.h"

namespace vk::lockdown_ipc {

// The frames of `requests` one after the other, as a client writes them.
inline std::string frames(const std::vector<IpcRequest>& requests) {
  std::string bytes;
  for (const auto& request : requests) {
    const auto text = request.serialize();
    EXPECT_TRUE(text) << text.error().message();
    const std::string payload = text.value_or("");
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(length >> shift));
    bytes += payload;
  }
  return bytes;
}

// Sends `bytes` to `endpoint` from socat's own process, closes the sending side, and returns
// every byte that came back until the server closed the connection: nothing from a server that
// refused the connection. socat that does not end within the wait limit fails the test.
inline std::string sent_from_another_process(std::string_view endpoint, const std::string& bytes) {
  const auto socat = runtime::run(
      {.argv = {"socat", "-t", "60", "-", "UNIX-CONNECT:" + socket_path(endpoint)}, .input = bytes},
      test_files::wait_limit());
  if (!socat) {
    ADD_FAILURE() << "socat: " << socat.error().to_string();
    return "socat did not end";
  }
  return socat->out;
}

}  // namespace vk::lockdown_ipc
