#pragma once

// Keeps an application under test on this machine. Its backend connection goes to a local port
// that refuses at once: the default hosts are out of reach here, and each would cost start-up
// its 10 s connection limit. Its connection diagnostics, which the ping runs at its first
// failure, ask DNS servers here that refuse at once, so no run asks anything of a server outside.

#include <array>

#include "diagnostics/diagnostics.h"
#include "grpc-client/config.h"

namespace vk::app::testing {

inline constexpr std::array<const char*, 3> kBackendVariables{"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI",
                                                              "LOCKDOWN_GRPC_SERVER_URI"};
inline constexpr const char* kRefusingBackend = "https://127.0.0.1:1";

// Unless a test then points the variables at a backend of its own.
inline void keep_backend_offline() {
  for (const char* variable : kBackendVariables) grpc_client::set_test_variable(variable, kRefusingBackend);
}

inline void keep_diagnostics_offline() {
  diagnostics::DiagnosticsOptions offline;
  offline.name_servers = {"127.0.0.1:9"};
  diagnostics::set_default_options(std::move(offline));
}

}  // namespace vk::app::testing
