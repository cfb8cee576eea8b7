// JSON text read by every IPC record reader: the execution result, the installed application, the
// update descriptions, the installer request and the lockdown operation. A record that reads must
// write a text that reads again and writes the same text; the update descriptions must also read
// the same from nlohmann's value of the text (the frontend's path); and the debug form of an
// authorised update must not show its token.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "json/writer.h"
#include "lockdown-ipc/operation.h"
#include "lockdown-ipc/records.h"
#include "tracing/debug.h"

namespace {

using vk::fuzz::check;
namespace ipc = vk::lockdown_ipc;

// The text a record writes, whether writing returns the text or an expected text.
template <class Text>
std::string written(Text text) {
  if constexpr (std::is_same_v<Text, std::string>) {
    return text;
  } else {
    check(text.has_value(), "a record that was read can be written");
    return std::move(*text);
  }
}

template <class Record, class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  const auto record = read(text);
  if (!record) return;
  const std::string first = written(write(*record));
  const auto again = read(first);
  check(again.has_value(), "a written record reads again");
  if constexpr (requires { *record == *again; }) check(*again == *record, "a written record reads as the same record");
  check(written(write(*again)) == first, "a record's text is stable");
  if constexpr (vk::tracing::HasWriteDebug<Record>) {
    (void)vk::tracing::debug_string(*record);
  } else {
    (void)vk::tracing::debug_string(ipc::OperationDebug{*record});
  }
}

// The frontend hands update descriptions over as values already parsed by nlohmann.
template <class Record>
void check_value_path(std::string_view text) {
  const auto strict = Record::from_json(text);
  if (!strict) return;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  check(!value.is_discarded(), "nlohmann parses what the strict reader reads");
  const auto from_value = Record::from_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  check(from_value.has_value() && *from_value == *strict, "the value path reads the same record");
}

std::string operation_text(const ipc::ApplicableOperation& operation) {
  std::string out;
  vk::json::Writer writer(out);
  check(ipc::write_operation_json(operation, writer).has_value(), "a read operation can be written");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::text_of(data, size);
  const auto to_json = [](const auto& record) { return record.to_json(); };
  check_round_trip<ipc::ExecutionResult>(text, ipc::ExecutionResult::from_json, to_json);
  check_round_trip<ipc::AppInfo>(text, ipc::AppInfo::from_json, to_json);
  check_round_trip<ipc::UpdateMeta>(text, ipc::UpdateMeta::from_json, to_json);
  check_round_trip<ipc::AuthenticatedUpdateMeta>(text, ipc::AuthenticatedUpdateMeta::from_json, to_json);
  check_round_trip<ipc::InstallerRequest>(text, ipc::InstallerRequest::from_json, to_json);
  check_round_trip<ipc::ApplicableOperation>(text, ipc::read_operation_json, operation_text);
  check_value_path<ipc::UpdateMeta>(text);
  check_value_path<ipc::AuthenticatedUpdateMeta>(text);

  if (const auto update = ipc::AuthenticatedUpdateMeta::from_json(text); update && update->token.size() >= 16) {
    const std::string shown = vk::tracing::debug_string(*update);
    const bool token_elsewhere = written(update->update_meta.to_json()).find(update->token) != std::string::npos;
    check(token_elsewhere || shown.find(update->token) == std::string::npos, "the debug form hides the token");
  }
  return 0;
}
