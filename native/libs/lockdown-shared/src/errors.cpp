/*
 * Gives the error types their texts, hash, debug form and JSON form. OsInteraction and
 * ClipboardFailure are described by tables that pair a name with a message text, while
 * ActionRequiredError holds one of two payloads in a std::variant. Its JSON writer and reader and
 * its debug form all take the variant names from kVariants, so the names in logs and in JSON
 * agree.
 */
#include "lockdown-shared/errors.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "json/fields.h"

namespace vk::lockdown_shared {
namespace {

// The order must match the alternatives of ActionRequiredError's variant, because write_debug uses
// the variant's index() to look up the name here.
constexpr auto kVariants = json::variants(
    json::newtype("OperationRequiresUserAction", &ActionRequiredError::OperationRequiresUserAction::operation_id),
    json::newtype("ManualProcessKillingRequired", &ActionRequiredError::ManualProcessKillingRequired::processes));

}  // namespace

// Entries have to stand in the order of OsInteraction::Kind, so a new kind needs its entry at the
// same position. A trailing false goes with a text that has no {} placeholder, and a text with a
// placeholder leaves it out.
const std::array<runtime::DetailVariant, 43> OsInteraction::variants{{
    {"Registry", "registry operation failed", false},
    {"InvalidHKey", "Conversion error: '{}' is not a valid HKEY."},
    {"OpenKeyError", "Failed to open registry key: {}"},
    {"QueryValueError", "Failed to query registry value: {}"},
    {"DeleteValueError", "Failed to delete registry value: {}"},
    {"DeleteKeyError", "Failed to delete registry key: {}"},
    {"CreateKeyError", "Failed to create registry key: {}"},
    {"SetValueError", "Failed to set registry value: {}"},
    {"GetEnvError", "Failed to get environment variable: {}"},
    {"NoValueName", "No value name", false},
    {"InvalidValueType", "Invalid value type", false},
    {"InvalidValueData", "Invalid value data", false},
    {"OpenServiceManagerError", "Failed to open service manager: {}"},
    {"OpenServiceError", "Failed to open service: {}"},
    {"QueryServiceStatusError", "Failed to query service status: {}"},
    {"StartServiceError", "Failed to start service: {}"},
    {"StopServiceError", "Failed to stop service: {}"},
    {"OpenProcessFailed", "Failed to open process: {}"},
    {"SystemDirectoriesNotFound", "Cannot find system directories: {}"},
    {"CodeSignVerificationFailed", "Failed to verify code sign: {}"},
    {"CodeSignVerificationCreationFailed", "Failed to create code sign verifier: {}"},
    {"ProcessStartFailed", "Failed to start process: {}"},
    {"ProcessTerminateFailed", "Failed to terminate process: {}"},
    {"ProcessCheckFailed", "Failed to check process: {}"},
    {"ProcessesTerminateFailed", "Failed to terminate processes: {}"},
    {"SystemProcessTerminationAttempt", "An attempt to terminate a system process: {}"},
    {"CloseHandleFailed", "Failed to close process handle: {}"},
    {"ResetCoreGraphicsFailed", "failed to reset CoreGraphics: {}"},
    {"CreateToolhelp32SnapshotFailed", "Failed to create toolhelp snapshot, with error: {}"},
    {"EventTapCreation", "Failed to create event tap", false},
    {"RunLoopSourceCreation", "Failed to create runloop source", false},
    {"KeyNotFound", "Failed to find key {} in EVENT_KEYS_MAP"},
    {"KeycodeEmpty", "There is no keycode in hotkey {}"},
    {"HotkeyBlockerStopSignalFailed", "Failed to send hotkey blocker stop signal", false},
    {"ProcessHandleWithoutExe", "Process handle doesn't have an executable path", false},
    {"ComInitializationFailed", "COM initialization failed: {}"},
    {"ComOperationFailed", "COM operation failed: {}"},
    {"UpdateOperationFailed", "Windows update operation failed: {}"},
    {"UserTokenError", "user token operation failed: {}"},
    {"EnvironmentBlockError", "environment block operation failed: {}"},
    {"WmiError", "windows management instrumentation operation failed: {}"},
    {"PowerManagementError", "power management operation failed: {}"},
    {"WindowError", "window operation failed: {}"},
}};
// Breaks the build when a kind is added before WindowError without an entry here: WindowError must
// be 42 for the 43 entries. Only the count is compared, so two swapped entries would pass, and a
// kind added after WindowError has to take its place in this check.
static_assert(static_cast<std::size_t>(OsInteraction::Kind::WindowError) + 1 == OsInteraction::variants.size());

// With the detail "busy", the second text becomes "failed to clear clipboard: busy".
const std::array<runtime::DetailVariant, 3> ClipboardFailure::variants{{
    {"CreateClipboardContextFailed", "failed to create clipboard context: {}"},
    {"ClearClipboardFailed", "failed to clear clipboard: {}"},
    {"AddCallbackFailed", "failed to add callback: {}"},
}};
static_assert(static_cast<std::size_t>(ClipboardFailure::Kind::AddCallbackFailed) + 1 ==
              ClipboardFailure::variants.size());

// When get_if finds no operation id, the value must be the other alternative, so std::get can take
// it directly. A third alternative would need its own branch, or std::get would throw
// std::bad_variant_access.
std::string ActionRequiredError::message() const {
  if (const auto* op = std::get_if<OperationRequiresUserAction>(&value_)) {
    return fmt::format("Operation {} requires user action", op->operation_id);
  }
  return "Manual process killing required for processes: " + std::get<ManualProcessKillingRequired>(value_).processes;
}

// Adds the index so that equal payload hashes in different alternatives still give different
// results: a payload hash h becomes 31h for index 0 and 31h + 1 for index 1. The product may
// overflow, which for std::size_t simply wraps.
std::size_t ActionRequiredError::hash() const {
  const std::size_t payload = std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, OperationRequiresUserAction>) {
          return std::hash<std::int64_t>{}(v.operation_id);
        } else {
          return std::hash<std::string>{}(v.processes);
        }
      },
      value_);
  return payload * 31 + value_.index();
}

void ActionRequiredError::write_json(json::Writer& writer) const { json::write_variant(writer, value_, kVariants); }

// The variant starts out holding its default-constructed first alternative, which is only a place
// to read into. On an error it is dropped and the reader's error is returned in its stead.
std::expected<ActionRequiredError, json::Error> ActionRequiredError::read_json(json::Reader& reader) {
  Variant value;
  if (auto read = json::read_variant(reader, value, kVariants); !read) return std::unexpected(std::move(read.error()));
  return ActionRequiredError(std::move(value));
}

// Without a default case the compiler can warn when a new enumerator is not handled. A value
// outside the three writes nothing.
void write_debug(tracing::DebugWriter& w, ProcessValidationError error) {
  switch (error) {
    case ProcessValidationError::InvalidSignature: w.raw("InvalidSignature"); return;
    case ProcessValidationError::NotSigned: w.raw("NotSigned"); return;
    case ProcessValidationError::ExecutableInaccessible: w.raw("ExecutableInaccessible"); return;
  }
}

// Writes the variant's name with its one payload as a tuple field. The visit picks the field by
// type, and its else branch takes any other alternative, so that one must have a processes member.
// finish has to follow the visit, as the field belongs inside the tuple.
void write_debug(tracing::DebugWriter& w, const ActionRequiredError& error) {
  auto variant = w.debug_tuple(kVariants.names[error.value().index()]);
  std::visit(
      [&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ActionRequiredError::OperationRequiresUserAction>) {
          variant.field(v.operation_id);
        } else {
          variant.field(v.processes);
        }
      },
      error.value());
  variant.finish();
}

}  // namespace vk::lockdown_shared
