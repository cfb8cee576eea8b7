#pragma once

// Keeps the connection diagnostics of an application under test on this machine: the ping runs
// them at its first failure, and their DNS servers here refuse at once, so no run asks anything
// of a server outside.

#include "diagnostics/diagnostics.h"

namespace vk::app::testing {

inline void keep_diagnostics_offline() {
  diagnostics::DiagnosticsOptions offline;
  offline.name_servers = {"127.0.0.1:9"};
  diagnostics::set_default_options(std::move(offline));
}

}  // namespace vk::app::testing
