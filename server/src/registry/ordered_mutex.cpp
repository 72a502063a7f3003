#include "registry/ordered_mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/brief_retry.h"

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

void lock_retrying_briefly(std::unique_lock<std::mutex>& lock) {
  support::take_retrying_briefly([&lock] { return lock.try_lock(); }, [&lock] { lock.lock(); });
}

}  // namespace brellix::registry
