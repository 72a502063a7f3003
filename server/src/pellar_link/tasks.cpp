#include "pellar_link/tasks.h"

#include "observability/event_line.h"
#include "pellar_link/registration.h"
#include "pellar_link/updates.h"
#include "support/time_text.h"

namespace brellix::pellar_link {
namespace {

enum class WaitEnd : std::uint8_t { Elapsed, Woken, Stopped };

std::int64_t now_seconds(const runtime::Clock& clock) {
  return std::max<std::int64_t>(support::unix_seconds(clock.system_now()), 0);
}

// Waits until `deadline` (none: no limit), the wake-up or the stop.
// kept alive by: the loop that awaits this call, which owns the receiver and the link
runtime::Awaitable<WaitEnd> wait_for_wake(runtime::Clock& clock,
                                          // kept alive by: the loop that awaits this call, as above
                                          runtime::WatchReceiver<bool>& stop,
                                          // kept alive by: the loop's reference to the link
                                          const runtime::Wakeup& wakeup, std::optional<runtime::SteadyTime> deadline) {
  using Changed = std::expected<void, runtime::WatchError>;
  WaitEnd end = WaitEnd::Stopped;
  auto stop_branch = runtime::branch(stop.changed_source(), [&stop](Changed&& changed) -> std::optional<WaitEnd> {
    if (!changed || stop.borrow()) return WaitEnd::Stopped;
    return std::nullopt;
  });
  auto wake_branch =
      runtime::branch(wakeup.source(), [](std::monostate&&) { return std::optional<WaitEnd>(WaitEnd::Woken); });
  auto deadline_branch = runtime::branch_if(deadline.has_value(),
                                            runtime::DeadlineSource(clock, deadline.value_or(runtime::SteadyTime{})),
                                            [](std::monostate&&) { return std::optional<WaitEnd>(WaitEnd::Elapsed); });
  if (!stop.borrow()) {
    auto waiting = runtime::select(std::move(stop_branch), std::move(wake_branch), std::move(deadline_branch));
    end = co_await std::move(waiting);
  }
  co_return end;
}

}  // namespace

runtime::Awaitable<void> run_pellar_update_loop(std::shared_ptr<PellarLink> link, LinkTaskContext context,
                                                std::chrono::seconds initial_delay) {
  using Changed = std::expected<void, runtime::WatchError>;
  runtime::Clock& clock = *context.clock;
  bool stopped = context.stop.borrow();
  auto stop_branch = runtime::branch(context.stop.changed_source(), [&context](Changed&& changed) -> std::optional<bool> {
    if (!changed || context.stop.borrow()) return true;
    return std::nullopt;
  });
  auto first_branch = runtime::branch(runtime::DeadlineSource(clock, clock.now() + initial_delay),
                                      [](std::monostate&&) { return std::optional<bool>(false); });
  if (!stopped) {
    auto waiting = runtime::select(std::move(stop_branch), std::move(first_branch));
    stopped = co_await std::move(waiting);
  }
  while (!stopped) {
    auto job = [link, now = now_seconds(clock)] { return run_address_update(*link, now, false); };
    auto ran = co_await runtime::run_blocking(*context.pool, std::move(job));
    if (!ran) {
      observability::write_event_line("BRELLIX_PELLAR_LINK_DEGRADED stage=update join={}",
                                      runtime::describe(ran.error()));
    } else if (!*ran) {
      observability::write_event_line("BRELLIX_PELLAR_LINK_DEGRADED stage=update error={}", debug_form(ran->error()));
    }
    const auto end = co_await wait_for_wake(clock, context.stop, link->update_wakeup(),
                                            clock.now() + std::chrono::seconds(300));
    stopped = end == WaitEnd::Stopped;
  }
}

runtime::Awaitable<void> run_pellar_registration_loop(std::shared_ptr<PellarLink> link, LinkTaskContext context) {
  runtime::Clock& clock = *context.clock;
  bool stopped = context.stop.borrow();
  while (!stopped) {
    auto job = [link, now = now_seconds(clock)] { return poll_device_registration(*link, now); };
    auto polled = co_await runtime::run_blocking(*context.pool, std::move(job));
    std::optional<std::chrono::seconds> delay = std::chrono::seconds(300);
    if (!polled) {
      observability::write_event_line("BRELLIX_PELLAR_LINK_DEGRADED stage=registration join={}",
                                      runtime::describe(polled.error()));
    } else if (!*polled) {
      observability::write_event_line("BRELLIX_PELLAR_LINK_DEGRADED stage=registration error={}",
                                      debug_form(polled->error()));
    } else if ((*polled)->finished()) {
      delay.reset();
    } else {
      const std::uint64_t seconds = std::min<std::uint64_t>(*(*polled)->poll_after, 10ULL * 365 * 86'400);
      delay = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
    std::optional<runtime::SteadyTime> deadline;
    if (delay) deadline = clock.now() + *delay;
    const auto end = co_await wait_for_wake(clock, context.stop, link->registration_wakeup(), deadline);
    stopped = end == WaitEnd::Stopped;
  }
}

void start_link_tasks(const std::shared_ptr<PellarLink>& link, runtime::TaskSet& tasks, const LinkTaskContext& context,
                      std::chrono::seconds initial_delay) {
  tasks.spawn(run_pellar_update_loop(link, context, initial_delay));
  tasks.spawn(run_pellar_registration_loop(link, context));
}

}  // namespace brellix::pellar_link
