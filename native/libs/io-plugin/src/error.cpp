/*
 * Builds the text of an error from its kind and the id, file or cause stored with it.
 */
#include "io-plugin/error.h"

#include <fmt/format.h>

namespace vk::io_plugin {

std::string Error::message() const {
  switch (kind_) {
    case Kind::EndpointNotFound: return fmt::format("Endpoint with ID {} not found", id_);
    case Kind::ReadFromEndpoint: return fmt::format("Failed to read from endpoint {}: {}", id_, cause_);
    case Kind::WriteToEndpoint: return fmt::format("Failed to write to endpoint {}: {}", id_, cause_);
    case Kind::DeserializeQze: return fmt::format("Failed to deserialize QzeDeprecated from {}: {}", file_, cause_);
    case Kind::NoExam: return fmt::format("{} from {}", cause_, file_);
    case Kind::SerializeQze: return fmt::format("Failed to serialize Qze from {}: {}", file_, cause_);
    // The cause of these two kinds is already the whole message, so they leave the switch and it
    // is returned unchanged.
    case Kind::Endpoint:
    case Kind::SavedState: break;
  }
  return cause_;
}

}  // namespace vk::io_plugin
