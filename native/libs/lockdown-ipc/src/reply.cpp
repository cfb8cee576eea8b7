#include "lockdown-ipc/reply.h"

#include <array>

#include "utf8.h"

namespace vk::lockdown_ipc {
namespace {

constexpr std::array<std::string_view, 2> kHeaders{"Success:", "Error:"};

}  // namespace

std::string_view IpcReply::header() const { return kHeaders[static_cast<std::size_t>(kind)]; }

std::string IpcReply::serialize() const {
  std::string out(header());
  if (text) out += *text;
  return out;
}

std::expected<IpcReply, IpcError> IpcReply::deserialize(std::string bytes) {
  if (auto error = utf8_error(bytes)) return std::unexpected(IpcError::deserialization(std::move(*error)));
  for (std::size_t k = 0; k < kHeaders.size(); ++k) {
    if (!bytes.starts_with(kHeaders[k])) continue;
    if (bytes.size() == kHeaders[k].size()) return IpcReply{static_cast<Kind>(k), std::nullopt};
    bytes.erase(0, kHeaders[k].size());
    return IpcReply{static_cast<Kind>(k), std::move(bytes)};
  }
  return std::unexpected(IpcError::deserialization("Invalid IPC request format"));
}

}  // namespace vk::lockdown_ipc
