// The two long-running tasks of the dynamic-DNS link: the address update loop
// (first run after an initial delay, then every 300 s or at the update
// wake-up) and the registration poller (at once, then as the poll asks, or at
// the registration wake-up). Each runs its link work as one job on the
// blocking pool, holds no lock while it waits, and ends when `stop` turns
// true (or its sender is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pellar_link/link.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"

namespace brellix::pellar_link {

// What the loops need of the runtime; the clock and the pool outlive the tasks.
struct LinkTaskContext {
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* pool = nullptr;
  runtime::WatchReceiver<bool> stop;
};

// kept alive by: the task set's owner (the clock and the pool in `context`)
runtime::Awaitable<void> run_pellar_update_loop(std::shared_ptr<PellarLink> link, LinkTaskContext context,
                                                std::chrono::seconds initial_delay);
// kept alive by: the task set's owner (the clock and the pool in `context`)
runtime::Awaitable<void> run_pellar_registration_loop(std::shared_ptr<PellarLink> link, LinkTaskContext context);

// Spawns both loops into `tasks`, each with its own reference to the link.
void start_link_tasks(const std::shared_ptr<PellarLink>& link, runtime::TaskSet& tasks, const LinkTaskContext& context,
                      std::chrono::seconds initial_delay);

}  // namespace brellix::pellar_link
