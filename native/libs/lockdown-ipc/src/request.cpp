/*
 * Turns a request into its wire text and back, and renders it as JSON and as debug output. Writing
 * and the JSON form share one payload writer, while reading first finds the variant by its name
 * and then parses what follows the colon. The variant's index ties the directions together: it
 * picks the name when writing and the parser when reading, so the order of the alternatives, the
 * names and the switch cases must agree.
 */
#include "lockdown-ipc/request.h"

#include <array>

#include "json/fields.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "lockdown-shared/errors.h"
#include "runtime/overloaded.h"

namespace vk::lockdown_ipc {
namespace {

// The variants' names in order; a request text begins with its variant's name and a colon.
constexpr std::array<std::string_view, 8> kNames{
    "Ping",   "LockdownStarting", "RunOperation", "StopOperation", "RollbackOperations",
    "Notify", "InstallerRequest", "Abort",
};

using runtime::Overloaded;

// Must agree with write_payload: to_json writes a key for each variant accepted here, and a key
// needs a value after it.
bool has_payload(const IpcRequest::Variant& value) {
  return !std::holds_alternative<IpcRequest::Ping>(value) &&
         !std::holds_alternative<IpcRequest::LockdownStarting>(value) &&
         !std::holds_alternative<IpcRequest::RollbackOperations>(value);
}

// Writes the JSON of the request's payload, if it has one.
std::expected<void, std::string> write_payload(const IpcRequest::Variant& value, json::Writer& w) {
  // The generic last overload catches every alternative not named above it, so a new one with a
  // payload would compile and be written without it.
  return std::visit(Overloaded{
                        [&](const IpcRequest::RunOperation& run) { return write_operation_json(run.operation, w); },
                        [&](const IpcRequest::StopOperation& stop) { return write_operation_json(stop.operation, w); },
                        [&](const IpcRequest::Notify& notify) -> std::expected<void, std::string> {
                          notify.result.write_json(w);
                          return {};
                        },
                        [&](const IpcRequest::InstallerRequest& installer) { return installer.request.write_json(w); },
                        [&](const IpcRequest::Abort& abort) -> std::expected<void, std::string> {
                          w.string(abort.reason);
                          return {};
                        },
                        [](const auto&) -> std::expected<void, std::string> { return {}; },
                    },
                    value);
}

// Reads the payload of the variant with this index from the rest of a request text.
std::expected<IpcRequest, json::Error> read_payload(std::size_t index, std::string_view rest) {
  // Passes a read error on unchanged, or moves the parsed payload into the variant that `make`
  // builds.
  const auto wrap = [](auto read, auto make) -> std::expected<IpcRequest, json::Error> {
    if (!read) return std::unexpected(std::move(read.error()));
    return make(std::move(*read));
  };
  switch (index) {
    // Variants without a payload ignore `rest`, so text after their colon does not fail the
    // request.
    case 0: return IpcRequest::Ping{};
    case 1: return IpcRequest::LockdownStarting{};
    case 2: return wrap(read_operation_json(rest), [](auto op) { return IpcRequest::RunOperation{std::move(op)}; });
    case 3: return wrap(read_operation_json(rest), [](auto op) { return IpcRequest::StopOperation{std::move(op)}; });
    case 4: return IpcRequest::RollbackOperations{};
    case 5:
      return wrap(json::read_document(rest, ExecutionResult::read_json),
                  [](auto result) { return IpcRequest::Notify{std::move(result)}; });
    case 6:
      return wrap(InstallerRequest::from_json(rest),
                  [](auto request) { return IpcRequest::InstallerRequest{std::move(request)}; });
    // Index 7, the last name. A ninth name without its own case would also be read as Abort.
    default:
      return wrap(json::read_text<std::string>(rest), [](auto reason) { return IpcRequest::Abort{std::move(reason)}; });
  }
}

}  // namespace

std::expected<std::string, IpcError> IpcRequest::serialize() const {
  std::string out;
  if (auto written = serialize_to(out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

// Replaces what `out` held. After a failure `out` keeps the name, the colon and whatever was
// written of the payload.
std::expected<void, IpcError> IpcRequest::serialize_to(std::string& out) const {
  out.assign(kNames[value_.index()]);
  out += ':';
  json::Writer writer(out);
  if (auto written = write_payload(value_, writer); !written) {
    return std::unexpected(IpcError::serialization(std::move(written.error())));
  }
  return {};
}

std::expected<IpcRequest, IpcError> IpcRequest::deserialize(std::string_view bytes) {
  // Checked before the text is matched, so the error below can quote it as valid UTF-8.
  if (auto error = json::utf8_error(bytes)) return std::unexpected(IpcError::deserialization(error->message()));
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    const std::string_view name = kNames[k];
    // The size test keeps the index in range: "Ping" alone has size 4 and no byte 4, so it is
    // skipped, while "Ping:" matches with an empty rest. Requiring the colon right after the name
    // lets at most one name match.
    if (!bytes.starts_with(name) || bytes.size() == name.size() || bytes[name.size()] != ':') continue;
    auto request = read_payload(k, bytes.substr(name.size() + 1));
    if (!request) return std::unexpected(IpcError::deserialization(request.error().text()));
    return std::move(*request);
  }
  // Holds the whole received text, so its length follows the input; process_client clips it for
  // the log.
  return std::unexpected(IpcError::deserialization("Invalid IPC request format: " + std::string(bytes)));
}

// A variant without a payload becomes a bare string, as "Ping"; the others become an object with
// one key, as {"Abort":"reason"}. Deserialize does not accept this form.
std::expected<std::string, std::string> IpcRequest::to_json() const {
  std::string out;
  json::Writer writer(out);
  const std::string_view name = kNames[value_.index()];
  if (!has_payload(value_)) {
    writer.string(name);
    return out;
  }
  writer.begin_object();
  writer.key(name);
  if (auto written = write_payload(value_, writer); !written) return std::unexpected(std::move(written.error()));
  writer.end_object();
  return out;
}

// Variants without a payload add no field, leaving just the name.
void write_debug(tracing::DebugWriter& w, const IpcRequest& request) {
  auto variant = w.debug_tuple(kNames[request.value().index()]);
  std::visit(Overloaded{
                 [&](const IpcRequest::RunOperation& run) { variant.field(OperationDebug{run.operation}); },
                 [&](const IpcRequest::StopOperation& stop) { variant.field(OperationDebug{stop.operation}); },
                 [&](const IpcRequest::Notify& notify) { variant.field(notify.result); },
                 [&](const IpcRequest::InstallerRequest& installer) { variant.field(installer.request); },
                 [&](const IpcRequest::Abort& abort) { variant.field(abort.reason); },
                 [](const auto&) {},
             },
             request.value());
  variant.finish();
}

}  // namespace vk::lockdown_ipc
