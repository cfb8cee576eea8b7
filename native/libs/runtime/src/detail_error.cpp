/*
 * Renders a variant's message and debug form; a message is treated as a format string only when
 * the variant has a detail, so braces in other messages stay literal.
 */
#include "runtime/detail_error.h"

#include <fmt/format.h>

namespace vk::runtime {

std::string detail_message(const DetailVariant& variant, const std::string& detail) {
  if (!variant.has_detail) return std::string(variant.message);
  return fmt::format(fmt::runtime(variant.message), detail);
}

void write_detail_debug(tracing::DebugWriter& w, const DetailVariant& variant, const std::string& detail) {
  auto tuple = w.debug_tuple(variant.name);
  if (variant.has_detail) tuple.field(detail);
  tuple.finish();
}

}  // namespace vk::runtime
