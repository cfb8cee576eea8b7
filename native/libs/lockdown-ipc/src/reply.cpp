#include "lockdown-ipc/reply.h"

#include <array>

#include "utf8.h"

namespace vk::lockdown_ipc {
namespace {

constexpr std::array<std::string_view, 2> kHeaders{"Success:", "Error:"};

}  // namespace

std::string IpcReply::serialize() const {
  std::string out(kHeaders[static_cast<std::size_t>(kind)]);
  if (text) out += *text;
  return out;
}

std::expected<IpcReply, IpcError> IpcReply::deserialize(std::string_view bytes) {
  if (auto error = utf8_error(bytes)) return std::unexpected(IpcError::deserialization(std::move(*error)));
  for (std::size_t k = 0; k < kHeaders.size(); ++k) {
    if (!bytes.starts_with(kHeaders[k])) continue;
    const std::string_view rest = bytes.substr(kHeaders[k].size());
    return IpcReply{static_cast<Kind>(k), rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
  }
  return std::unexpected(IpcError::deserialization("Invalid IPC request format"));
}

}  // namespace vk::lockdown_ipc
