// The online-rate recorder task: takes users' presence changes from the
// bounded online-rate queue and records each one in main.sqlite on the
// blocking pool, one at a time and in queue order, until every producer is
// gone. Producers offer changes without waiting.
// Thread-safety: `offer_online_rate_change` from any thread; the recorder
// is one task on the asynchronous runtime.
#pragma once

#include <utility>

#include "observability/online_rate.h"
#include "persistence/main_database.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"

namespace brellix::observability {

using OnlineRateSender = runtime::BoundedSender<OnlineRateChange>;
using OnlineRateReceiver = runtime::QueueReceiver<OnlineRateChange>;

// The queue, with room for twice the maximum number of sessions (1 when
// that is 0).
std::pair<OnlineRateSender, OnlineRateReceiver> make_online_rate_queue(std::uint64_t max_sessions);

// Queues the change without waiting. A full queue drops it and writes
// "BRELLIX_ONLINE_RATE_DEGRADED error_id=queue-full"; a closed queue drops
// it silently (the server is stopping). Answers whether it was queued.
bool offer_online_rate_change(OnlineRateSender& sender, const OnlineRateChange& change);

// Records every change with `record_online_transition` under the time
// constant `days`. A failed blocking job writes
// "BRELLIX_ONLINE_RATE_DEGRADED error_id=record-join error=...", a failed
// recording "BRELLIX_ONLINE_RATE_DEGRADED error_id=record error=..."; the
// next change is recorded all the same. Ends when the queue is closed and
// empty.
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<void> run_online_rate_recorder(OnlineRateReceiver changes, runtime::BlockingPool& pool,
                                                  persistence::MainDatabase database, double days);

}  // namespace brellix::observability
