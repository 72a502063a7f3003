// The wait of a periodic task: until a deadline, or until its stop watch
// turns true (or every sender of it is gone), whichever comes first; and the
// wait for the stop alone, the other side of a race with some work.
// Runs on the awaiting task's executor; holds nothing across the wait.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace brellix::runtime {

// True when the stop came first (or was already set).
inline Awaitable<bool> sleep_or_stop(
    // kept alive by: the task that awaits this call, which owns the clock's user
    Clock& clock,
    // kept alive by: the task that awaits this call, which owns the receiver
    WatchReceiver<bool>& stop, SteadyTime deadline) {
  if (stop.borrow()) co_return true;
  auto stop_branch =
      branch(stop.changed_source(), [&stop](std::expected<void, WatchError>&& changed) -> std::optional<bool> {
        if (!changed || stop.borrow()) return true;
        return std::nullopt;
      });
  auto deadline_branch = branch(DeadlineSource(clock, deadline), [](std::monostate&&) { return std::optional<bool>(false); });
  auto waiting = select(std::move(stop_branch), std::move(deadline_branch));
  co_return co_await std::move(waiting);
}

// Ends when the stop watch turns true (or was already set), or when every
// sender of it is gone.
// kept alive by: the watch receiver is owned by this coroutine's frame
inline Awaitable<void> until_stopped(WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow()) co_return;
    auto changing = stop.changed();
    auto changed = co_await std::move(changing);
    if (!changed) co_return;
  }
}

}  // namespace brellix::runtime
