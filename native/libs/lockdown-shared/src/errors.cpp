#include "lockdown-shared/errors.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "json/utf8.h"
#include "lockdown-shared/json_records.h"
#include "runtime/overloaded.h"

namespace vk::lockdown_shared {
namespace {

using json_records::Variant;

constexpr std::array<Variant, 2> kVariants{{
    {"OperationRequiresUserAction", Variant::Shape::Newtype},
    {"ManualProcessKillingRequired", Variant::Shape::Newtype},
}};

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The accepted range of the second byte of a sequence led by `lead`; the later bytes are plain
// continuation bytes. Leads outside these ranges (0x80..0xC1, 0xF5..0xFF) start no sequence.
struct Lead {
  std::size_t width;
  unsigned char second_min;
  unsigned char second_max;
};

Lead lead_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

using runtime::Overloaded;

constexpr std::array<std::string_view, 4> kParseVariantNames{"InvalidRegex", "InvalidUtf8", "KeyNotFound",
                                                             "TypeMismatch"};

}  // namespace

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
static_assert(static_cast<std::size_t>(OsInteraction::Kind::WindowError) + 1 == OsInteraction::variants.size());

const std::array<runtime::DetailVariant, 3> ClipboardFailure::variants{{
    {"CreateClipboardContextFailed", "failed to create clipboard context: {}"},
    {"ClearClipboardFailed", "failed to clear clipboard: {}"},
    {"AddCallbackFailed", "failed to add callback: {}"},
}};
static_assert(static_cast<std::size_t>(ClipboardFailure::Kind::AddCallbackFailed) + 1 == ClipboardFailure::variants.size());

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  const std::size_t i = json::valid_utf8_prefix(bytes);
  if (i == bytes.size()) return std::nullopt;
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
  if (lead.width == 0) return Utf8Error{i, 1};
  // Each following byte is checked in turn; the bytes ending first make the sequence incomplete,
  // a wrong byte makes the bytes before it an invalid sequence.
  for (std::size_t k = 1; k < lead.width; ++k) {
    if (i + k >= bytes.size()) return Utf8Error{i, std::nullopt};
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? next >= lead.second_min && next <= lead.second_max : continuation(next);
    if (!ok) return Utf8Error{i, k};
  }
  return std::nullopt;  // not reached: the sequence at the end of the valid prefix is not well-formed
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    const auto error = utf8_error(bytes);
    if (!error) {
      text.append(bytes);
      break;
    }
    text.append(bytes.substr(0, error->valid_up_to));
    text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(error->valid_up_to + error->error_len.value_or(bytes.size() - error->valid_up_to));
  }
  return text;
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

void write_debug(tracing::DebugWriter& w, const RegexError& error) {
  w.debug_struct("RegexError").field("message", error.message).finish();
}

void write_debug(tracing::DebugWriter& w, const Utf8Error& error) {
  w.debug_struct("Utf8Error").field("valid_up_to", error.valid_up_to).field("error_len", error.error_len).finish();
}

std::string ParseError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidRegex& v) { return "The provided regex pattern is invalid: " + v.error.message; },
          [](const InvalidUtf8& v) { return "Command output was not valid UTF-8: " + v.error.message(); },
          [](const KeyNotFound& v) { return fmt::format("The requested key '{}' was not found in the output", v.key); },
          [](const TypeMismatch& v) { return "Failed to parse value: " + v.text; },
      },
      value_);
}

std::optional<ParseError::Cause> ParseError::cause() const {
  if (const auto* regex = std::get_if<InvalidRegex>(&value_)) return regex->error;
  if (const auto* utf8 = std::get_if<InvalidUtf8>(&value_)) return utf8->error;
  return std::nullopt;
}

void write_debug(tracing::DebugWriter& w, const ParseError& error) {
  auto tuple = w.debug_tuple(kParseVariantNames[error.value().index()]);
  std::visit(Overloaded{
                 [&](const ParseError::InvalidRegex& v) { tuple.field(v.error); },
                 [&](const ParseError::InvalidUtf8& v) { tuple.field(v.error); },
                 [&](const ParseError::KeyNotFound& v) { tuple.field(v.key); },
                 [&](const ParseError::TypeMismatch& v) { tuple.field(v.text); },
             },
             error.value());
  tuple.finish();
}

std::string ActionRequiredError::message() const {
  if (const auto* op = std::get_if<OperationRequiresUserAction>(&value_)) {
    return fmt::format("Operation {} requires user action", op->operation_id);
  }
  return "Manual process killing required for processes: " + std::get<ManualProcessKillingRequired>(value_).processes;
}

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

void ActionRequiredError::write_json(json::Writer& writer) const {
  writer.begin_object();
  writer.key(kVariants[value_.index()].name);
  if (const auto* op = std::get_if<OperationRequiresUserAction>(&value_)) {
    writer.integer(op->operation_id);
  } else {
    writer.string(std::get<ManualProcessKillingRequired>(value_).processes);
  }
  writer.end_object();
}

std::expected<ActionRequiredError, json::Error> ActionRequiredError::read_json(json::Reader& reader) {
  ActionRequiredError error;
  auto read = json_records::read_variant(reader, kVariants, [&](std::size_t index, json::Reader& r) -> json_records::Result {
    if (index == 0) {
      auto id = json_records::read_i64(r);
      if (!id) return std::unexpected(id.error());
      error.value_ = OperationRequiresUserAction{*id};
    } else {
      auto text = json_records::read_string(r);
      if (!text) return std::unexpected(text.error());
      error.value_ = ManualProcessKillingRequired{std::move(*text)};
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return error;
}

void write_debug(tracing::DebugWriter& w, ProcessValidationError error) {
  switch (error) {
    case ProcessValidationError::InvalidSignature: w.raw("InvalidSignature"); return;
    case ProcessValidationError::NotSigned: w.raw("NotSigned"); return;
    case ProcessValidationError::ExecutableInaccessible: w.raw("ExecutableInaccessible"); return;
  }
}

void write_debug(tracing::DebugWriter& w, const ActionRequiredError& error) {
  auto variant = w.debug_tuple(kVariants[error.value().index()].name);
  std::visit([&](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ActionRequiredError::OperationRequiresUserAction>) {
      variant.field(v.operation_id);
    } else {
      variant.field(v.processes);
    }
  }, error.value());
  variant.finish();
}

}  // namespace vk::lockdown_shared
