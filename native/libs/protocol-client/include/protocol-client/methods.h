#pragma once

// The paths of the backend's gRPC methods that the program calls.

#include <string_view>

namespace vk::protocol {

inline constexpr std::string_view kCheckDeprecationPath = "/assignment.service.v1.AssignmentService/CheckDeprecation";
inline constexpr std::string_view kSaveTextualAnswerPath = "/assignment.service.v1.AssignmentService/SaveTextualAnswer";
inline constexpr std::string_view kStreamClientLogPath = "/event.service.v1.EventService/StreamClientLog";
inline constexpr std::string_view kPingPath = "/intserver.service.v1.IntServerService/Ping";

}  // namespace vk::protocol
