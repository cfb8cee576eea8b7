/*
 * Converts ClientEvent values to and from numeric codes and variant names, relying on the
 * generated enum definition, so no separate table needs keeping in step.
 */
#include "protocol-client/messages.h"

#include "protocol-client/debug_form.h"

namespace vk::protocol {

std::optional<ClientEvent> client_event_from_code(std::int32_t code) {
  if (!event::log::v1::ClientEvent_IsValid(code)) return std::nullopt;
  return static_cast<ClientEvent>(code);
}

std::string client_event_variant_name(ClientEvent event) {
  const auto* value = event::log::v1::ClientEvent_descriptor()->FindValueByNumber(event);
  // An undefined number has no descriptor entry and comes out in decimal, for instance "7" if 7 is
  // undefined.
  return value ? variant_name(*value) : std::to_string(static_cast<int>(event));
}

std::optional<ClientEvent> client_event_from_variant_name(std::string_view name) {
  const auto* descriptor = event::log::v1::ClientEvent_descriptor();
  for (int i = 0; i < descriptor->value_count(); ++i) {
    if (variant_name(*descriptor->value(i)) == name) return static_cast<ClientEvent>(descriptor->value(i)->number());
  }
  return std::nullopt;
}

}  // namespace vk::protocol
