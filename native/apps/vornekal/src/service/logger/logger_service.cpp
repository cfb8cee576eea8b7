#include "service/logger/logger_service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "runtime/runtime.h"
#include "shell/app.h"
#include "state.h"
#include "tracing/tracing.h"

namespace vk::app::service {
namespace {

// The console output of APP_ENV "dev": each event's target and message on standard error.
class ConsoleLayer final : public tracing::Layer {
 public:
  void on_event(const tracing::Event& event) override {
    fmt::print(stderr, "{} {}: {}\n", tracing::level_name(event.level), event.target, event.message);
  }
};

const char* environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

void LoggerService::init(shell::App& app) {
  const auto state = app.state<AppState>();
  runtime::Runtime::current().block_on([](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    auto guard = co_await state->log_guards_mutex.lock();
    state->log_guards = std::make_shared<LogGuardList>();
  }(state));

  if (std::string_view(environment("APP_ENV", "dev")) != "dev") return;
  const auto filter = tracing::parse_level_filter(environment("LOG_LEVEL_FILTER", "info"));
  if (auto installed = tracing::install_global(tracing::Subscriber().with(std::make_shared<ConsoleLayer>(), filter));
      !installed)
    fmt::print(stderr, "cannot install the log subscriber: {}\n", tracing::message(installed.error()));
}

asio::awaitable<std::expected<void, std::string>> LoggerService::stream() {
  co_return std::unexpected(std::string("Failed to get app_log_dir"));
}

}  // namespace vk::app::service
