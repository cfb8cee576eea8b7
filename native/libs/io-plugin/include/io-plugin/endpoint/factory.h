#pragma once

// The table of endpoints by UUID. Only the disk monitor fills it; the commands look endpoints
// up by the UUID texts the frontend sends. The caller holds the table's lock (IOState).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "io-plugin/endpoint/io.h"

namespace vk::io_plugin {

class EndpointFactory {
 public:
  // The endpoint under the UUID that `id` spells in any standard text form, or nothing.
  SharedEndpoint get_by_id(std::string_view id) const;
  // Stores the endpoint under its own id, replacing any endpoint stored there.
  void add_endpoint(SharedEndpoint endpoint);
  void clear() { endpoints_.clear(); }
  // UUID text (lower-case hyphenated) to info text, one entry per endpoint.
  std::unordered_map<std::string, std::string> get_all_info() const;

 private:
  std::unordered_map<Uuid, SharedEndpoint, UuidHash> endpoints_;
};

}  // namespace vk::io_plugin
