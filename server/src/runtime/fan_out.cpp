#include "runtime/fan_out.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/scheduler.h"

namespace brellix::runtime {
namespace {

// Shared by the caller and its jobs; a job the pool starts late may find it
// closed after the caller has returned, so it lives as long as any job.
struct FanOut {
  std::mutex mutex;  // guards `closed`, `active` and `work`
  std::condition_variable idle;
  bool closed = false;
  std::size_t active = 0;
  const std::function<void(std::size_t)>* work = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};

  void drain(const std::function<void(std::size_t)>& fn) {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  }
};

}  // namespace

void fan_out_blocking(BlockingPool* pool, std::size_t width, std::size_t count,
                      const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto shared = std::make_shared<FanOut>();
  shared->work = &work;
  shared->count = count;
  const std::size_t helpers = pool == nullptr || width <= 1 ? 0 : std::min(width - 1, count - 1);
  for (std::size_t i = 0; i < helpers; ++i) {
    bool queued = pool->submit([shared] {
      const std::function<void(std::size_t)>* fn = nullptr;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) return;
        ++shared->active;
        fn = shared->work;
      }
      shared->drain(*fn);
      std::lock_guard lock(shared->mutex);
      if (--shared->active == 0) shared->idle.notify_all();
    });
    if (!queued) break;
  }
  shared->drain(work);
  // Every index is taken; wait only for the jobs still running one.
  std::unique_lock lock(shared->mutex);
  shared->closed = true;
  shared->idle.wait(lock, [&] { return shared->active == 0; });
  shared->work = nullptr;
}

}  // namespace brellix::runtime
