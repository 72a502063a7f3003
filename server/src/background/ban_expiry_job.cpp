#include <algorithm>
#include <limits>

#include "background/jobs.h"
#include "features/command/bans.h"
#include "features/command/privileged_command.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/activity.h"
#include "observability/event_line.h"
#include "persistence/accounts/recovery.h"
#include "registry/login_auth.h"
#include "registry/session_registry.h"
#include "runtime/interval.h"

namespace brellix::background {
namespace {

void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load();
  while (value > seen && !cell.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

runtime::Awaitable<void> run_password_reissue_purge_pass(JobContext context) {
  if (context.runtime.database) {
    auto purge = [database = *context.runtime.database, now = unix_now(context.clock.get())] {
      return persistence::purge_expired_password_reissues(database, now);
    };
    // Neither the count nor a failure is reported: the next pass retries.
    (void)co_await runtime::run_blocking(context.pool.get(), std::move(purge));
  }
}

runtime::Awaitable<void> password_reissue_purge_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(900), runtime::MissedTicks::CatchUp);
  for (;;) {
    co_await interval.tick();
    auto pass = run_password_reissue_purge_pass(context);
    co_await std::move(pass);
  }
}

std::string link_statistics_line(std::uint64_t users, std::uint64_t files, std::uint64_t bytes,
                                 std::uint64_t session_limit, bool hub_mode) {
  const std::uint64_t limit = std::min<std::uint64_t>(session_limit, std::numeric_limits<std::int32_t>::max());
  return std::to_string(users) + " " + std::to_string(files) + " " + std::to_string(bytes) + " " +
         std::to_string(limit) + " " + (hub_mode ? "1" : "0");
}

runtime::Awaitable<void> run_ban_expiry_pass(JobContext context) {
  // The server name as the identity cell holds it now.
  const features::CommandRuntime runtime = features::clone_command_runtime(context.runtime);
  const std::uint64_t now = static_cast<std::uint64_t>(unix_now(context.clock.get()));
  auto lifting = features::lift_expired_bans(runtime, now);
  co_await std::move(lifting);
  // The link statistics line. Its user count is every distinct name online,
  // the console's included: linked servers are told of the console as a user.
  const SettingsSnapshot settings = context.settings ? context.settings() : nullptr;
  std::optional<std::uint64_t> users;
  if (runtime.registry) {
    if (auto counted = runtime.registry->count_online_users()) users = *counted;
  }
  std::optional<features::ShareTotals> totals = features::ShareTotals{};
  if (users) {
    auto reading = context.statistics->read_local_share_totals();
    totals = co_await std::move(reading);
  }
  auto relay = features::read_link_relay(runtime);
  if (users && totals) {
    raise_max(context.activity->peak_local_shared_bytes, totals->bytes);
    if (relay) {
      const std::string line = link_statistics_line(*users, totals->files, totals->bytes,
                                                    settings ? settings->max_sessions : 0,
                                                    context.hub_mode && context.hub_mode());
      auto sending = relay->broadcast_privileged_text(214, "", line, false);
      auto sent = co_await std::move(sending);
      if (!sent) observability::write_event_line("BRELLIX_LINK_STATS_DEGRADED error={}", features::describe(sent.error()));
    }
  }
}

runtime::Awaitable<void> ban_expiry_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(60), runtime::MissedTicks::CatchUp);
  for (;;) {
    co_await interval.tick();
    auto pass = run_ban_expiry_pass(context);
    co_await std::move(pass);
  }
}

}  // namespace brellix::background
