// Handler slots: a command source may bound its running command tasks by one
// semaphore (the listener's dispatch takes none: see command_dispatch.h). A slot-bound
// task carries its `HandlerSlot` explicitly (run_in_handler_slot hands it to
// the task); password work gives the slot back before it waits for the
// password gate and takes a slot again afterwards, so no task ever waits for
// a slot while it holds a password permit.
// A slot belongs to one task; its mutex only guards moving the permit in or
// out, and nothing is awaited while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/select.h"
#include "runtime/semaphore.h"

namespace brellix::registry {

class HandlerSlot {
 public:
  HandlerSlot(runtime::Semaphore semaphore, runtime::SemaphorePermit permit)
      : semaphore_(std::move(semaphore)), permit_(std::move(permit)) {}
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  // Gives the slot back; the semaphore to take one again from, or nothing
  // when no slot was held.
  std::optional<runtime::Semaphore> release();
  // Stores a permit taken again; one already held is released first, so a
  // task never holds two slots.
  void store(runtime::SemaphorePermit permit);
  bool holds_slot() const;

 private:
  runtime::Semaphore semaphore_;
  mutable std::mutex mutex_;
  std::optional<runtime::SemaphorePermit> permit_;  // guarded by mutex_
};

// Gives the task's slot back; nothing for a task without a slot.
std::optional<runtime::Semaphore> release_handler_slot(HandlerSlot* slot);

// Waits for a permit of `semaphore` and stores it in the task's slot (or
// releases it at once when the task has none). Handler-slot semaphores are
// never closed: a closed one ends the process with "event handler slots are
// never closed".
runtime::Awaitable<void> reacquire_handler_slot(HandlerSlot* slot, runtime::Semaphore semaphore);

// Takes one slot (waiting as long as needed) and runs `task` with it; the
// slot still held when the task ends, or is dropped, goes back.
template <typename Task>
auto run_in_handler_slot(runtime::Semaphore semaphore, Task task) -> decltype(task(std::declval<HandlerSlot&>())) {
  auto permit = co_await semaphore.acquire();
  if (!permit) std::terminate();  // event handler slots are never closed
  HandlerSlot slot(semaphore, std::move(*permit));
  co_return co_await task(slot);
}

}  // namespace brellix::registry
