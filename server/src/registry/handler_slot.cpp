#include "registry/handler_slot.h"

#include <cstdio>
#include <exception>

namespace brellix::registry {

std::optional<runtime::Semaphore> HandlerSlot::release() {
  std::optional<runtime::SemaphorePermit> permit;
  {
    std::lock_guard lock(mutex_);
    permit = std::exchange(permit_, std::nullopt);
  }
  if (!permit) return std::nullopt;
  permit->release();
  return semaphore_;
}

void HandlerSlot::store(runtime::SemaphorePermit permit) {
  std::optional<runtime::SemaphorePermit> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(permit_, std::move(permit));
  }
}

bool HandlerSlot::holds_slot() const {
  std::lock_guard lock(mutex_);
  return permit_.has_value();
}

std::optional<runtime::Semaphore> release_handler_slot(HandlerSlot* slot) {
  return slot ? slot->release() : std::nullopt;
}

runtime::Awaitable<void> reacquire_handler_slot(HandlerSlot* slot, runtime::Semaphore semaphore) {
  auto permit = co_await semaphore.acquire();
  if (!permit) {
    std::fputs("event handler slots are never closed\n", stderr);
    std::terminate();
  }
  if (slot) slot->store(std::move(*permit));
}

}  // namespace brellix::registry
