/*
 * Passes an ApplicableOperation's JSON writing, parsing and debug text straight to the protocol
 * client's codecs; their errors are returned unchanged, and the debug text is written raw, without
 * further quoting.
 */
#include "lockdown-ipc/operation.h"

#include "protocol-client/debug_form.h"
#include "protocol-client/json_codec.h"

namespace vk::lockdown_ipc {

std::expected<void, std::string> write_operation_json(const ApplicableOperation& operation, json::Writer& writer) {
  return protocol::write_json(operation, writer);
}

std::expected<ApplicableOperation, json::Error> read_operation_json(std::string_view text) {
  return protocol::parse_json<ApplicableOperation>(text);
}

void write_debug(tracing::DebugWriter& w, const OperationDebug& shown) { w.raw(protocol::debug_form(shown.operation)); }

}  // namespace vk::lockdown_ipc
