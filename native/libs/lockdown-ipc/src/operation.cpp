#include "lockdown-ipc/operation.h"

#include "json/reader.h"

namespace vk::lockdown_ipc {

std::expected<void, std::string> write_operation_json(const ApplicableOperation& operation, json::Writer& writer) {
  writer.raw(operation.json);
  return {};
}

std::expected<ApplicableOperation, json::Error> read_operation_json(std::string_view text) {
  auto read = json::read_document(text, [](json::Reader& reader) { return reader.skip_value(); });
  if (!read) return std::unexpected(std::move(read.error()));
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  return ApplicableOperation{std::string(text.substr(first, last - first + 1))};
}

void write_debug(tracing::DebugWriter& w, const ApplicableOperation& operation) {
  w.debug_tuple("ApplicableOperation").field(operation.json).finish();
}

}  // namespace vk::lockdown_ipc
