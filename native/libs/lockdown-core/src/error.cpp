/*
 * Builds the engine's errors and renders them as text. A factory pairs a kind with the payload
 * that kind needs; message() and debug() then look up the kind's row in one table and visit the
 * payload to fill in the text. The table and the payload types must therefore agree: a row's
 * placeholders have to match what its factory stores.
 */
#include "lockdown-core/error.h"

#include <array>
#include <fmt/format.h>

#include "runtime/overloaded.h"
#include "tracing/debug.h"

namespace vk::lockdown_core {
namespace {

struct Variant {
  std::string_view name;
  std::string_view message;  // "{}" stands for the payload's display text
};

// Indexed by the numeric value of CoreError::Kind, so the rows must stand in the enum's order. A
// kind added in the middle of the enum without a row at the same place would shift the names and
// messages of those after it.
constexpr std::array<Variant, 13> kVariants{{
    {"InternalError", "Internal error: {}"},
    {"OperationFailed", "Operation failed: {}"},
    {"IpcError", "IPC operation failed: {}"},
    {"WindowsError", "Windows error: {}"},
    {"RollbackGenerationFailed", "Rollback generation failed: {}"},
    {"MissingParameter", "Missing parameter: {}"},
    {"ParameterDefinitionByIndexNotFound", "Parameter definition not found at index {}"},
    {"DefinitionByNameNotFound", "Operation definition not found by name: {}"},
    {"ParameterNotFound", "Parameter not found with order {}"},
    {"ValueNotSet", "Parameter value not set"},
    {"TypeMismatch", "Parameter type mismatch: expected {}, found {}"},
    {"RequiredButNotProvided", "Required parameter not provided"},
    {"RecoveryLog", "recovery log operation failed"},
}};

const Variant& variant_of(CoreError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

using runtime::Overloaded;

}  // namespace

CoreError CoreError::internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
CoreError CoreError::operation_failed(std::string text) { return {Kind::OperationFailed, std::move(text)}; }
CoreError CoreError::ipc_error(lockdown_ipc::IpcError error) { return {Kind::IpcError, std::move(error)}; }
CoreError CoreError::windows_error(lockdown_shared::OsInteractionError error) {
  return {Kind::WindowsError, std::move(error)};
}
CoreError CoreError::rollback_generation_failed(std::string text) {
  return {Kind::RollbackGenerationFailed, std::move(text)};
}
CoreError CoreError::missing_parameter(std::string text) { return {Kind::MissingParameter, std::move(text)}; }
CoreError CoreError::parameter_definition_by_index_not_found(std::size_t index) {
  return {Kind::ParameterDefinitionByIndexNotFound, index};
}
CoreError CoreError::definition_by_name_not_found(std::string name) {
  return {Kind::DefinitionByNameNotFound, std::move(name)};
}
CoreError CoreError::parameter_not_found(std::int32_t order) { return {Kind::ParameterNotFound, order}; }
CoreError CoreError::value_not_set() { return {Kind::ValueNotSet, std::monostate{}}; }
CoreError CoreError::type_mismatch(std::string expected, std::string found) {
  return {Kind::TypeMismatch, Mismatch{std::move(expected), std::move(found)}};
}
CoreError CoreError::required_but_not_provided() { return {Kind::RequiredButNotProvided, std::monostate{}}; }
// The cause is kept beside the payload, not in it: message() gives just "recovery log operation
// failed", and debug() gives just the name.
CoreError CoreError::recovery_log(std::string cause) { return {Kind::RecoveryLog, std::monostate{}, std::move(cause)}; }

// Marks an error as a failed report of a stop that did take effect. The executor then counts the
// operation as stopped and still answers with this error. Kind and payload stay as they were.
CoreError CoreError::lost_report() && {
  lost_report_ = true;
  return std::move(*this);
}

std::string CoreError::message() const {
  const auto pattern = variant_of(kind_).message;
  // The pattern is chosen at run time, so fmt cannot check it while compiling; a placeholder
  // without an argument would throw. Kinds without payload return their pattern unformatted. The
  // last, generic case takes strings and numbers: parameter_not_found(2) gives "Parameter not
  // found with order 2".
  return std::visit(
      Overloaded{
          [&](std::monostate) { return std::string(pattern); },
          [&](const Mismatch& m) { return fmt::format(fmt::runtime(pattern), m.expected, m.found); },
          [&](const lockdown_ipc::IpcError& e) { return fmt::format(fmt::runtime(pattern), e.message()); },
          [&](const lockdown_shared::OsInteractionError& e) { return fmt::format(fmt::runtime(pattern), e.message()); },
          [&](const auto& value) { return fmt::format(fmt::runtime(pattern), value); },
      },
      payload_);
}

// The peer receives the display text, not the kind as a separate value.
lockdown_ipc::IpcError to_ipc_error(const CoreError& error) {
  return lockdown_ipc::IpcError::request_handling(error.message());
}

std::string CoreError::debug() const {
  const auto name = variant_of(kind_).name;
  // Strings have their own case here, because they are quoted, so the generic case is left with
  // the numbers: index 3 gives "ParameterDefinitionByIndexNotFound(3)".
  return std::visit(
      Overloaded{
          [&](std::monostate) { return std::string(name); },
          [&](const std::string& text) { return fmt::format("{}({})", name, tracing::quoted(text)); },
          [&](const lockdown_ipc::IpcError& e) { return fmt::format("{}({})", name, tracing::debug_string(e)); },
          [&](const lockdown_shared::OsInteractionError& e) {
            return fmt::format("{}({})", name, tracing::debug_string(e));
          },
          [&](const Mismatch& m) {
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("{} {{ expected: {}, found: {} }}", name, tracing::quoted(m.expected),
                               tracing::quoted(m.found));
          },
          [&](const auto& number) { return fmt::format("{}({})", name, number); },
      },
      payload_);
}

}  // namespace vk::lockdown_core
