#include "platform/heap.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "runtime/thread_name.h"

namespace brellix::platform {

bool return_large_blocks_to_system() {
  // Setting the threshold explicitly also turns off glibc's adjustment of it
  // and of the trim threshold.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
  const bool kept = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaKeepBytes)) == 1;
  const bool padded = ::mallopt(M_TOP_PAD, static_cast<int>(kArenaGrowthBytes)) == 1;
  return mapped && kept && padded;
}

bool settle_after_start() { return ::malloc_trim(0) == 1; }

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval, double quiet_share, std::function<void()> on_quiet,
                         std::function<void()> on_tick)
    : interval_(interval),
      quiet_share_(quiet_share),
      on_quiet_(std::move(on_quiet)),
      on_tick_(std::move(on_tick)),
      thread_([this] { run(); }) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void HeapTrimmer::run() {
  runtime::set_current_thread_name("heap-trim");
  auto last_cpu = process_cpu_time();
  auto last_at = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    const auto cpu = process_cpu_time();
    const auto at = std::chrono::steady_clock::now();
    // The share is taken over the time that really passed, which a paused
    // or late thread makes longer than the interval.
    const double elapsed = std::chrono::duration<double, std::nano>(at - last_at).count();
    const double used = std::chrono::duration<double, std::nano>(cpu - last_cpu).count();
    const double interval = std::chrono::duration<double, std::nano>(interval_).count();
    const bool quiet = used < quiet_share_ * std::max(elapsed, interval);
    if (on_tick_) on_tick_();
    if (quiet) {
      if (on_quiet_) on_quiet_();
      (void)::malloc_trim(0);
    }
    // The trim's own time is not the process's work.
    last_cpu = process_cpu_time();
    last_at = std::chrono::steady_clock::now();
    lock.lock();
    ++ticks_;
    if (quiet) ++trims_;
  }
}

}  // namespace brellix::platform
