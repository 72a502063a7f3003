// The long-running task that keeps the administration certificate current:
// after an initial delay it runs the scheduled check on the blocking pool,
// then sleeps until the next check is due (30 s to an hour), the
// certificate wake-up or the link's hosts-changed wake-up, and checks again.
// It ends when `stop` turns true (or its sender is gone); a check in
// progress is not interrupted. It holds no lock while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "admin_https/lifecycle.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace brellix::admin_https {

struct CheckTaskContext {
  runtime::Clock* clock = nullptr;        // outlives the task
  runtime::BlockingPool* pool = nullptr;  // outlives the task
  runtime::WatchReceiver<bool> stop;
};

// The wait before the next check, from the stored next time: an hour when
// there is none, 30 s when it is past, else the time left within 30..3600 s.
std::chrono::seconds next_check_delay(std::optional<std::int64_t> next, std::int64_t now);

runtime::Awaitable<void> run_admin_https_check(std::shared_ptr<AdminHttps> https, CheckTaskContext context,
                                               std::chrono::seconds initial_delay);

}  // namespace brellix::admin_https
