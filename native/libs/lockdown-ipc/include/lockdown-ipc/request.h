// The IPC request: what a client asks of an endpoint. On the wire a request is a header naming
// its kind ("Ping:", "RunOperation:", ...) followed, for most kinds, by the compact JSON of its
// payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "lockdown-ipc/error.h"
#include "lockdown-ipc/operation.h"
#include "lockdown-ipc/records.h"
#include "tracing/debug.h"

namespace vk::lockdown_ipc {

class IpcRequest {
 public:
  struct Ping {};
  struct LockdownStarting {};
  struct RunOperation {
    ApplicableOperation operation;
  };
  struct StopOperation {
    ApplicableOperation operation;
  };
  struct RollbackOperations {};
  struct Notify {
    ExecutionResult result;
  };
  struct InstallerRequest {
    lockdown_ipc::InstallerRequest request;
  };
  struct Abort {
    std::string reason;
  };
  using Variant = std::variant<Ping, LockdownStarting, RunOperation, StopOperation, RollbackOperations, Notify,
                               InstallerRequest, Abort>;

  IpcRequest() = default;
  template <typename T>
  requires std::constructible_from<Variant, T> IpcRequest(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }

  // The request text: the header alone, or the header directly followed by the payload's compact
  // JSON. Fails with Serialization carrying the JSON writer's message.
  std::expected<std::string, IpcError> serialize() const;
  // The same text written into `out`, replacing what it held; its capacity is kept, so a buffer
  // used again and again stops allocating.
  std::expected<void, IpcError> serialize_to(std::string& out) const;
  // Fails with Deserialization: the UTF-8 checker's message; "Invalid IPC request format: " and
  // the whole text when no header matches; the JSON reader's message (with its position) for a
  // payload that is not one JSON value of the expected type.
  static std::expected<IpcRequest, IpcError> deserialize(std::string_view bytes);

  // The JSON form of the whole request, used in frontend event payloads: "Ping", or an object
  // with the single key of the variant's name holding its payload. Fails as serialize() does.
  std::expected<std::string, std::string> to_json() const;

 private:
  Variant value_;
};

// Ping, RunOperation(ApplicableOperation { .. }), Notify(ExecutionResult { .. }), Abort("reason").
void write_debug(tracing::DebugWriter& w, const IpcRequest& request);

}  // namespace vk::lockdown_ipc
