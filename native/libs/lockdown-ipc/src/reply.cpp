/*
 * Converts a reply to and from its text form, a header for the outcome directly followed by the
 * optional text.
 */
#include "lockdown-ipc/reply.h"

#include <array>

#include "json/utf8.h"
#include "lockdown-shared/errors.h"

namespace vk::lockdown_ipc {
namespace {

// Indexed by the reply's kind, and deserialize casts the index back, so the order must match the
// enum.
constexpr std::array<std::string_view, 2> kHeaders{"Success:", "Error:"};

}  // namespace

std::string_view IpcReply::header() const { return kHeaders[static_cast<std::size_t>(kind)]; }

std::string IpcReply::serialize() const {
  std::string out(header());
  if (text) out += *text;
  return out;
}

std::expected<IpcReply, IpcError> IpcReply::deserialize(std::string_view bytes) {
  if (auto error = json::utf8_error(bytes)) return std::unexpected(IpcError::deserialization(error->message()));
  for (std::size_t k = 0; k < kHeaders.size(); ++k) {
    if (!bytes.starts_with(kHeaders[k])) continue;
    // A bare header means no text, so a reply sent with an empty text comes back without one.
    if (bytes.size() == kHeaders[k].size()) return IpcReply{static_cast<Kind>(k), std::nullopt};
    return IpcReply{static_cast<Kind>(k), std::string(bytes.substr(kHeaders[k].size()))};
  }
  return std::unexpected(IpcError::deserialization("Invalid IPC request format"));
}

}  // namespace vk::lockdown_ipc
