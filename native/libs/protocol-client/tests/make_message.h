#pragma once

// Table rows of the protocol tests build their message with make<M>(fill).

#include <functional>
#include <memory>

#include <google/protobuf/message.h>

#include "protocol-client/messages.h"

namespace vk::protocol {

using MakeMessage = std::function<std::unique_ptr<google::protobuf::Message>()>;

template <typename M>
MakeMessage make(std::function<void(M&)> fill = {}) {
  return [fill] {
    auto message = std::make_unique<M>();
    if (fill) fill(*message);
    return message;
  };
}

// The operation of the examples: identifier 12 of definition 1004, "FinderKiller", enabled.
inline void fill_finder_killer(ApplicableOperation& o) {
  o.set_id(12);
  o.set_definition_id(1004);
  o.set_definition_name("FinderKiller");
  o.set_name("FinderKiller");
  o.set_description("Kills all Finder windows");
  o.set_is_enabled(true);
}

}  // namespace vk::protocol
