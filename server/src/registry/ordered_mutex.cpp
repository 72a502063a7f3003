#include "registry/ordered_mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brellix::registry::lock_order {
namespace {

thread_local std::vector<LockRank> held;

}  // namespace

bool violates(LockRank rank) {
  return std::any_of(held.begin(), held.end(), [rank](LockRank h) { return h >= rank; });
}

void note_acquired(LockRank rank) { held.push_back(rank); }

void note_released(LockRank rank) {
  auto it = std::find(held.rbegin(), held.rend(), rank);
  if (it != held.rend()) held.erase(std::next(it).base());
}

void check(LockRank rank) {
  if (!violates(rank)) return;
  std::fprintf(stderr, "BRELLIX_LOCK_ORDER_VIOLATION taking=%u holding=%u\n", static_cast<unsigned>(rank),
               static_cast<unsigned>(held.back()));
  std::abort();
}

}  // namespace brellix::registry::lock_order

namespace brellix::registry {
namespace {

// About 20 to 60 microseconds of retries in all, longer than the registry's
// critical sections, shorter than a time slice of the scheduler.
constexpr int kRetryRounds = 100;
constexpr int kPausesPerRound = 8;

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void lock_retrying_briefly(std::unique_lock<std::mutex>& lock) {
  for (int round = 0; round < kRetryRounds; ++round) {
    if (lock.try_lock()) return;
    for (int pause = 0; pause < kPausesPerRound; ++pause) pause_briefly();
  }
  lock.lock();
}

}  // namespace brellix::registry
