#pragma once

namespace vk::runtime {

// Per-task state that another library keeps current while a task runs (a logging library's span
// stack). Every task spawned through the runtime gets its own state, forked from the spawning
// thread's current one, and each resumption of the task runs with that state installed.
struct TaskContextHooks {
  // On spawn: a new state that inherits the calling thread's current one.
  void* (*fork)();
  // When the task has ended.
  void (*release)(void* state);
  // Before a resumption: make `state` current and return the previous current one.
  void* (*enter)(void* state);
  // After a resumption: make `previous` (as returned by enter) current again.
  void (*leave)(void* previous);
};

// Installs the hooks; tasks spawned afterwards use them. Null hooks switch the mechanism off.
void set_task_context_hooks(const TaskContextHooks* hooks);

}  // namespace vk::runtime
