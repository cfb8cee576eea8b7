#include "command/logger.h"

#include "state.h"

namespace vk::app::command {

asio::awaitable<void> drop_guards(AppState& state) {
  auto slot = co_await state.log_guards_mutex.lock();
  if (!state.log_guards) co_return;
  auto list = co_await (*state.log_guards)->lock.write();
  auto& guards = (*state.log_guards)->guards;
  for (auto& guard : guards) guard.release();
  guards.clear();
}

}  // namespace vk::app::command
