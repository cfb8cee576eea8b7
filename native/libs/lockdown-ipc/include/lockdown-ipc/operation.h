// The lockdown operation that RunOperation and StopOperation requests carry, and the three
// things the IPC does with it: write its JSON, read it from the text after a request's header,
// and show it in debug form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/writer.h"
#include "protocol-client/messages.h"
#include "tracing/debug.h"

namespace vk::lockdown_ipc {

using protocol::ApplicableOperation;

// Fails with the writer's error text (a timestamp that cannot be written).
std::expected<void, std::string> write_operation_json(const ApplicableOperation& operation, json::Writer& writer);
// The whole text must be one operation, with only whitespace around it.
std::expected<ApplicableOperation, json::Error> read_operation_json(std::string_view text);

// Shows an operation in its debug form where a debug writer takes a value.
struct OperationDebug {
  const ApplicableOperation& operation;
};
void write_debug(tracing::DebugWriter& w, const OperationDebug& shown);

}  // namespace vk::lockdown_ipc
