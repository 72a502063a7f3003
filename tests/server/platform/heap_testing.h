// The tests' reader of a heap trimmer: the intervals it has looked at and
// the trims it has done so far. Safe on any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/heap.h"

namespace brellix::platform {

struct HeapTrimmerTesting {
  static std::uint64_t ticks(const HeapTrimmer& trimmer) {
    std::lock_guard lock(trimmer.mutex_);
    return trimmer.ticks_;
  }
  static std::uint64_t trims(const HeapTrimmer& trimmer) {
    std::lock_guard lock(trimmer.mutex_);
    return trimmer.trims_;
  }
};

}  // namespace brellix::platform
