#pragma once
// The installed form of a subscriber, shared by the dispatch and the test hooks.

#include "tracing/tracing.h"

namespace vk::tracing::detail {

struct Installed {
  struct Entry {
    std::shared_ptr<Layer> layer;
    LevelFilter configured = LevelFilter::off;
    // The stricter of the configured filter and the layer's own wish.
    std::atomic<LevelFilter> effective{LevelFilter::off};
  };
  std::vector<Entry> entries;
};

void reset_global();
bool is_installed();
// Whether the installed subscriber holds `layer`.
bool has_layer(const Layer* layer);
// Dispatches an event raised earlier, within `spans`, that is logged only now (see counted_event.h).
void dispatch_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                    std::span<const SpanRef> spans, const std::source_location& location);

}  // namespace vk::tracing::detail
