// Taking a lock whose holders keep it for microseconds at a time: the taker
// retries for a few tens of microseconds before it blocks, since sleeping on
// the lock and being woken costs more than that wait, and a holder that finds
// no sleeper releases without a wake-up system call. Used by the registry's
// locks and by the mutexes of the SQLite library.
// Header only; safe on any thread (it calls only what it is given).
#pragma once

namespace brellix::support {

// About 20 to 60 microseconds of retries in all: longer than the critical
// sections it is used for, shorter than a time slice of the scheduler.
inline constexpr int kBriefRetryRounds = 100;
inline constexpr int kPausesPerRetry = 8;

inline void pause_before_retry() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// `try_take()` answers whether it took the lock; `take()` blocks until it
// has. On return the caller holds the lock.
template <typename TryTake, typename Take>
void take_retrying_briefly(TryTake&& try_take, Take&& take) {
  for (int round = 0; round < kBriefRetryRounds; ++round) {
    if (try_take()) return;
    for (int pause = 0; pause < kPausesPerRetry; ++pause) pause_before_retry();
  }
  take();
}

}  // namespace brellix::support
