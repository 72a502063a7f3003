#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "background/jobs.h"
#include "features/command/server_identity.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/activity.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/server_control.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "runtime/timer.h"

namespace brellix::background {
namespace {

// The close code of a client that could not take the push.
constexpr std::uint16_t kStatsPushCloseCode = 65535;

std::int32_t clamp32(std::uint64_t value) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void degraded(std::string_view id) { observability::write_event_line("BRELLIX_STATS_PUSH_DEGRADED error_id={}", id); }

// The distinct user names online other than the console's: a lone client
// counts as one user.
std::optional<std::uint64_t> count_client_names(const features::CommandRuntime& runtime) {
  auto online = runtime.registry->count_online_users();
  if (!online) return std::nullopt;
  std::uint64_t users = *online;
  const std::string console = features::read_console_name(runtime);
  if (!console.empty() && users > 0) {
    auto found = runtime.registry->snapshot_session_by_name(registry::name_key(console));
    if (found && *found && (*found)->identity().level == registry::kLevelConsole) --users;
  }
  return users;
}

}  // namespace

runtime::Awaitable<std::size_t> run_stats_push(JobContext context) {
  std::size_t pushed = 0;
  const auto& runtime = context.runtime;
  std::optional<std::uint64_t> users = count_client_names(runtime);
  std::optional<features::ShareTotals> local = features::ShareTotals{};
  std::optional<features::LinkedShareTotals> linked = features::LinkedShareTotals{};
  if (!users) degraded("registry-count");
  if (users) {
    auto reading = context.statistics->read_local_share_totals();
    local = co_await std::move(reading);
    if (!local) degraded("share-totals");
  }
  if (users && local) {
    std::uint64_t seen = context.activity->peak_local_shared_bytes.load();
    while (local->bytes > seen && !context.activity->peak_local_shared_bytes.compare_exchange_weak(seen, local->bytes)) {
    }
    // No link service: the linked servers add nothing.
    if (auto summed = context.statistics->sum_linked_share_totals()) linked = *summed;
  }
  if (users && local && linked) {
    const std::uint64_t total_users = add_saturating(*users, static_cast<std::uint64_t>(std::max(linked->users, 0)));
    const std::uint64_t total_files = add_saturating(local->files, static_cast<std::uint64_t>(std::max(linked->files, 0)));
    const std::uint64_t total_bytes = add_saturating(local->bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(linked->bytes, 0)));
    context.activity->record_stats_peaks(total_users, total_files, total_bytes);
    const auto bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(total_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto stats = protocol::encode_214_frame(clamp32(total_users), clamp32(total_files), bytes, runtime.max_payload);
    if (!stats) {
      degraded("encode");
    } else {
      auto recipients = runtime.registry->collect_client_terminals();
      if (!recipients) {
        degraded("registry-recipients");
      } else {
        registry::EncodedFrames frames{*stats};
        auto probe = protocol::encode_frame(protocol::Message{751, protocol::SharedBytes::copy_of("server")},
                                            runtime.max_payload);
        if (probe) {
          frames.push_back(std::move(*probe));
        } else {
          degraded("encode-liveness-probe");
        }
        for (auto& recipient : *recipients) {
          if (!recipient.open_flag || !recipient.open_flag->load()) continue;
          registry::OutboundItem item = registry::FramesItem{frames};
          if (registry::push_outbound(recipient.egress, std::move(item)) == registry::PushOutcome::Queued) {
            ++pushed;
            continue;
          }
          // A client that cannot take the push is disconnected.
          (void)runtime.registry->set_terminal_close_mark(recipient.key, registry::CloseMark{kStatsPushCloseCode, 0});
          registry::signal_close(recipient.close_signal);
        }
      }
    }
  }
  co_return pushed;
}

runtime::Awaitable<void> stats_push_job(JobContext context, runtime::WatchReceiver<bool> shutdown,
                                        runtime::WatchReceiver<SettingsSnapshot> settings) {
  using Changed = std::expected<void, runtime::WatchError>;
  enum class Wake : std::uint8_t { Stop, Settings, Timer };
  runtime::SteadyTime base = context.clock.get().now();
  const SettingsSnapshot first = settings.borrow_and_update();
  const auto longest = static_cast<std::uint64_t>(std::max<std::int64_t>(context.stats_push_longest.count(), 1));
  std::uint64_t period = std::min<std::uint64_t>(first ? first->stats_push_secs : 60, longest);
  bool settings_open = true;
  bool running = !shutdown.borrow();
  while (running) {
    const bool timed = period > 0;
    const runtime::SteadyTime deadline = base + std::chrono::seconds(timed ? period : 0);
    auto stop_branch = runtime::branch(shutdown.changed_source(), [&shutdown](Changed&& changed) -> std::optional<Wake> {
      if (!changed || shutdown.borrow()) return Wake::Stop;
      return std::nullopt;
    });
    auto settings_branch = runtime::branch_if(settings_open, settings.changed_source(),
                                              [&settings_open](Changed&& changed) -> std::optional<Wake> {
                                                if (!changed) settings_open = false;
                                                return Wake::Settings;
                                              });
    auto timer_branch = runtime::branch_if(timed, runtime::DeadlineSource(context.clock.get(), deadline),
                                           [](std::monostate) -> std::optional<Wake> { return Wake::Timer; });
    auto waiting = runtime::select(std::move(stop_branch), std::move(settings_branch), std::move(timer_branch));
    const Wake wake = co_await std::move(waiting);
    if (wake == Wake::Stop) {
      running = false;
    } else if (wake == Wake::Settings) {
      if (settings_open) {
        const SettingsSnapshot changed = settings.borrow();
        if (changed) period = std::min<std::uint64_t>(changed->stats_push_secs, longest);
      }
    } else {
      base = context.clock.get().now();
      auto push = run_stats_push(context);
      (void)co_await std::move(push);
    }
  }
}

}  // namespace brellix::background
