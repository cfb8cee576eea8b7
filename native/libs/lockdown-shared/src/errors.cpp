#include "lockdown-shared/errors.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "lockdown-shared/json_records.h"

namespace vk::lockdown_shared {
namespace {

using json_records::Variant;

constexpr std::array<Variant, 2> kVariants{{
    {"OperationRequiresUserAction", Variant::Shape::Newtype},
    {"ManualProcessKillingRequired", Variant::Shape::Newtype},
}};

}  // namespace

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
