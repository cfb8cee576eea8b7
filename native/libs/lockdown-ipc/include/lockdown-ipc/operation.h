// The lockdown operation that RunOperation and StopOperation requests carry, and the three
// things the IPC does with it: write its JSON, read it from the text after a request's header,
// and show it in debug form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/writer.h"
#include "tracing/debug.h"

namespace vk::lockdown_ipc {

// Held as the JSON text it arrived in, until the protocol record is available here.
struct ApplicableOperation {
  std::string json;
};

// Fails with the writer's error text.
std::expected<void, std::string> write_operation_json(const ApplicableOperation& operation, json::Writer& writer);
// The whole text must be one operation, with only whitespace around it.
std::expected<ApplicableOperation, json::Error> read_operation_json(std::string_view text);
void write_debug(tracing::DebugWriter& w, const ApplicableOperation& operation);

}  // namespace vk::lockdown_ipc
