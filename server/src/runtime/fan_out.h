// Spreading a blocking loop over the blocking pool: the calling thread and a
// bounded number of pool jobs take the loop's indices from one counter.
// For slow, independent steps (an Argon2id hash per item) that already run
// on a blocking thread; never call it on a worker of the runtime.
#pragma once

#include <cstddef>
#include <functional>

namespace brellix::runtime {

class BlockingPool;

// Runs `work(i)` once for every i below `count` and returns when every call
// has returned. The calling thread works too; up to `width - 1` jobs of
// `pool` join it. A job that starts after the indices ran out does nothing,
// and a busy or stopped pool (or none) leaves the work to the calling thread,
// so the call never waits for a job that has not started. `work` runs on
// several threads at once: it must keep its writes apart (one slot per
// index) or lock.
void fan_out_blocking(BlockingPool* pool, std::size_t width, std::size_t count,
                      const std::function<void(std::size_t)>& work);

}  // namespace brellix::runtime
