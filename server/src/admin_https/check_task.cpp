#include "admin_https/check_task.h"


#include <algorithm>

#include "admin_https/store.h"
#include "observability/event_line.h"
#include "support/time_text.h"

namespace brellix::admin_https {
namespace {

std::int64_t now_seconds(const runtime::Clock& clock) {
  return std::max<std::int64_t>(support::unix_seconds(clock.system_now()), 0);
}

}  // namespace

std::chrono::seconds next_check_delay(std::optional<std::int64_t> next, std::int64_t now) {
  if (!next) return std::chrono::seconds(3600);
  if (*next < now) return std::chrono::seconds(30);
  const std::int64_t left = *next - now;
  return std::chrono::seconds(std::clamp<std::int64_t>(left, 30, 3600));
}

runtime::Awaitable<void> run_admin_https_check(std::shared_ptr<AdminHttps> https, CheckTaskContext context,
                                               std::chrono::seconds initial_delay) {
  using Changed = std::expected<void, runtime::WatchError>;
  runtime::Clock& clock = *context.clock;
  auto delay = initial_delay;
  bool stopped = context.stop.borrow();
  bool first = true;
  while (!stopped) {
    if (!first) {
      auto job = [https, now = now_seconds(clock)] { return run_scheduled_check(*https, now); };
      auto ran = co_await runtime::run_blocking(*context.pool, std::move(job));
      if (!ran) {
        observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=check join={}", runtime::describe(ran.error()));
      } else if (!*ran) {
        observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=check error={}", describe(ran->error()));
      }
      auto plan = [https, now = now_seconds(clock)] {
        auto state = load_admin_https_state(https->database());
        return next_check_delay(state ? next_check_at(*state) : std::nullopt, now);
      };
      auto planned = co_await runtime::run_blocking(*context.pool, std::move(plan));
      delay = planned ? *planned : std::chrono::seconds(3600);
    }
    // The first sleep is the initial delay alone.
    const bool wakeable = !first;
    first = false;
    auto stop_branch =
        runtime::branch(context.stop.changed_source(), [&context](Changed&& changed) -> std::optional<bool> {
          if (!changed || context.stop.borrow()) return true;
          return std::nullopt;
        });
    auto certificate_branch = runtime::branch_if(wakeable, https->certificate_wakeup().source(),
                                                 [](std::monostate&&) { return std::optional<bool>(false); });
    auto hosts_branch = runtime::branch_if(wakeable, https->link().hosts_changed_wakeup().source(),
                                           [](std::monostate&&) { return std::optional<bool>(false); });
    auto deadline_branch = runtime::branch(runtime::DeadlineSource(clock, clock.now() + delay),
                                           [](std::monostate&&) { return std::optional<bool>(false); });
    auto waiting = runtime::select(std::move(stop_branch), std::move(certificate_branch), std::move(hosts_branch),
                                   std::move(deadline_branch));
    stopped = co_await std::move(waiting);
  }
}

}  // namespace brellix::admin_https
