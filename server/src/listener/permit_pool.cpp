#include "listener/permit_pool.h"

#include <utility>

namespace brellix::listener {

ConnectionPermitPool::ConnectionPermitPool(runtime::Semaphore semaphore, std::uint64_t capacity)
    : semaphore_(std::move(semaphore)),
      capacity_(capacity),
      close_gate_(std::make_shared<open_nap_tls::DetachedCloseGate>(capacity)) {}

std::expected<std::shared_ptr<ConnectionPermitPool>, PermitPoolTooLarge> ConnectionPermitPool::create(
    std::uint64_t capacity) {
  if (capacity == 0) return std::shared_ptr<ConnectionPermitPool>();
  if (capacity > kLargestCapacity) return std::unexpected(PermitPoolTooLarge{capacity, kLargestCapacity});
  auto semaphore = runtime::Semaphore::create(capacity);
  if (!semaphore) return std::unexpected(PermitPoolTooLarge{capacity, kLargestCapacity});
  return std::shared_ptr<ConnectionPermitPool>(new ConnectionPermitPool(std::move(*semaphore), capacity));
}

std::optional<runtime::SemaphorePermit> ConnectionPermitPool::try_acquire() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

void ConnectionPermitPool::resize(std::uint64_t capacity) {
  if (capacity < 1 || capacity > kLargestCapacity) return;
  std::lock_guard lock(capacity_mutex_);
  if (capacity > capacity_) {
    semaphore_.add_permits(capacity - capacity_);
  } else if (capacity < capacity_) {
    // What is not free now is absorbed by the semaphore as permits return.
    semaphore_.shrink(capacity_ - capacity);
  }
  capacity_ = capacity;
  close_gate_->set_capacity(capacity);
}

std::optional<runtime::SemaphorePermit> HeldPermit::take() {
  std::lock_guard lock(mutex_);
  if (!permit_) return std::nullopt;
  return std::exchange(permit_, runtime::SemaphorePermit());
}

void HeldPermit::release() {
  runtime::SemaphorePermit released;
  {
    std::lock_guard lock(mutex_);
    released = std::exchange(permit_, runtime::SemaphorePermit());
  }
  released.release();
}

}  // namespace brellix::listener
