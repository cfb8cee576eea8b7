/*
 * Keeps endpoints in a table keyed by UUID, to be found by the text of an id.
 */
#include "io-plugin/endpoint/factory.h"

namespace vk::io_plugin {

SharedEndpoint EndpointFactory::get_by_id(std::string_view id) const {
  // Text that is no UUID gives null, the same answer as an unknown id.
  const auto uuid = Uuid::parse(id);
  if (!uuid) return nullptr;
  const auto it = endpoints_.find(*uuid);
  return it == endpoints_.end() ? nullptr : it->second;
}

void EndpointFactory::add_endpoint(SharedEndpoint endpoint) {
  const Uuid id = endpoint->get_id();
  // An endpoint already under this id is replaced.
  endpoints_.insert_or_assign(id, std::move(endpoint));
}

std::unordered_map<std::string, std::string> EndpointFactory::get_all_info() const {
  std::unordered_map<std::string, std::string> info;
  for (const auto& [id, endpoint] : endpoints_) info.emplace(id.to_string(), endpoint->get_info());
  return info;
}

}  // namespace vk::io_plugin
