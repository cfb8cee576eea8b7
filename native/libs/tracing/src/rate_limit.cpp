#include "tracing/rate_limit.h"

#include <fmt/format.h>

#include <utility>

namespace vk::tracing {

RateLimit::RateLimit(Clock::duration interval, std::function<Clock::time_point()> now, std::uint64_t burst)
    : interval_(interval), now_(now ? std::move(now) : [] { return Clock::now(); }), burst_(burst == 0 ? 1 : burst) {}

RateLimit::Turn RateLimit::next() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const bool quiet = !last_ || now - *last_ >= interval_;
  last_ = now;
  if (since_ && now - *since_ < interval_) {
    if (full_left_ > 0) {
      --full_left_;
      return {.log_event = true};
    }
    ++unlogged_;
    return {};
  }
  // A new interval begins with this occurrence in full. Its burst is whole when the kind was
  // quiet for an interval or the last one needed no count; a flood that goes on gets this one.
  since_ = now;
  const std::uint64_t counted = std::exchange(unlogged_, 0);
  full_left_ = quiet || counted == 0 ? burst_ - 1 : 0;
  return {.log_event = true, .unlogged = counted};
}

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Never half a character: the bytes 10xxxxxx continue the one before them.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string redacted(std::string_view text) { return fmt::format("<redacted, {} bytes>", text.size()); }

}  // namespace vk::tracing
