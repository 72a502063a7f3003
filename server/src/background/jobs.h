// The OpenNap service's periodic jobs: the announcement, the password-reissue
// purge, the ban expiry with the link statistics line, the force-enter
// confinement sweep, the minimum-share sweep, the hourly access-rule name
// resolution and the statistics push. Each job is a task that takes clones of
// the shared handles by value; one pass runs to completion before the next
// tick is awaited. The single passes are public so that tests drive them
// without the schedule.
// Every job runs on any worker; no lock is held across an await, and every
// database step runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/channels/channel_entry.h"
#include "features/channels/force_enter.h"
#include "features/command/command_runtime.h"
#include "features/login/access_rules.h"
#include "features/server_admin/motd_commands.h"
#include "features/sharing/share_sweep.h"
#include "registry/peer_address.h"
#include "registry/remote_users.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "settings/store/open_nap_settings.h"
#include "shares/share_requests.h"
#include "support/shared_handle.h"

namespace brellix::observability {
struct ActivityCounters;
}

namespace brellix::background {

using SettingsSnapshot = std::shared_ptr<const settings::OpenNapSettings>;

// Host names to addresses, in the resolver's order; nothing when the lookup
// failed. The system resolver runs on the blocking pool.
using HostLookup = std::function<runtime::Awaitable<std::optional<std::vector<registry::PeerAddress>>>(std::string)>;
HostLookup system_host_lookup(runtime::BlockingPool* pool);

// What the jobs share: clones of the service's handles.
struct JobContext {
  // Both outlive the jobs.
  std::reference_wrapper<runtime::Clock> clock;
  std::reference_wrapper<runtime::BlockingPool> pool;
  // Registry, egress, database, login service, settings cells, link relay
  // cell, live changes, locale and maximum payload.
  features::CommandRuntime runtime;
  support::SharedHandle<registry::RemoteUserTable> remote_users;
  // Local share totals (blocking-pool query) and the linked servers' sums.
  support::SharedHandle<features::ServerStatisticsSources> statistics;
  // Totals of one user over its terminals; absent without a share store.
  std::function<std::optional<shares::ShareTotals>(std::string_view name_key)> user_share_totals{};
  support::SharedHandle<observability::ActivityCounters> activity;
  // The last published settings snapshot.
  std::function<SettingsSnapshot()> settings;
  // The link settings' hub mode, the fifth number of the link line.
  std::function<bool()> hub_mode{};
  // Force-enter tables and the joins' channel services.
  features::ChannelEntryServices channel_entry{};
  // The minimum-share exemption of sessions still sending their lists.
  support::SharedHandle<features::ShareTrackingTables> share_tracking;
  // The addresses the access rules' host names resolve to; absent: the
  // resolution job does not run.
  std::shared_ptr<features::ResolvedAddressCache> resolved_rules{};
  HostLookup resolve{};
  // The statistics push's longest period: a longer `statsPushSecs` gives
  // way to it. The default is the longest the settings allow.
  std::chrono::seconds stats_push_longest{300};
};

std::int64_t unix_now(const runtime::Clock& clock);

// The announcement. Answers the names claimed (tests read them).
runtime::Awaitable<std::vector<std::string>> run_announcement_pass(JobContext context);
// The body with every line break as CRLF ("\r\n" and lone "\r" or "\n").
std::string normalise_line_breaks(std::string_view body);
runtime::Awaitable<void> announcement_job(JobContext context);

runtime::Awaitable<void> run_password_reissue_purge_pass(JobContext context);
runtime::Awaitable<void> password_reissue_purge_job(JobContext context);

// "<users> <files> <bytes> <session limit> <hub flag>".
std::string link_statistics_line(std::uint64_t users, std::uint64_t files, std::uint64_t bytes,
                                 std::uint64_t session_limit, bool hub_mode);
runtime::Awaitable<void> run_ban_expiry_pass(JobContext context);
runtime::Awaitable<void> ban_expiry_job(JobContext context);

// Confinement: the sessions that match a rule but left its channel are
// joined again; a failed join waits 30 s in the pending table. The table
// belongs to the job (one per job).
struct ConfinementPending {
  std::mutex mutex;  // guards `until`
  std::map<registry::SessionKey, runtime::SteadyTime> until;
};
runtime::Awaitable<void> run_force_enter_sweep_pass(JobContext context, std::shared_ptr<ConfinementPending> pending);
runtime::Awaitable<void> force_enter_sweep_job(JobContext context);

// Answers how many users were disconnected or demoted.
runtime::Awaitable<std::uint64_t> run_min_share_pass(JobContext context);
runtime::Awaitable<void> min_share_sweep_job(JobContext context);

runtime::Awaitable<void> run_access_rule_resolution_pass(JobContext context);
runtime::Awaitable<void> access_rule_resolution_job(JobContext context);

// The statistics push: 214 and the 751 "server" probe to every client that
// is not the console, every `statsPushSecs` (its own timer, following the
// setting; at most `stats_push_longest`), until the shutdown signal.
// Answers the recipients of one push.
runtime::Awaitable<std::size_t> run_stats_push(JobContext context);
runtime::Awaitable<void> stats_push_job(JobContext context, runtime::WatchReceiver<bool> shutdown,
                                        runtime::WatchReceiver<SettingsSnapshot> settings);

}  // namespace brellix::background
