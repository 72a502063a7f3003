#include "bootstrap/background_wiring.h"

#include <algorithm>
#include <limits>

#include "auxiliary_ports/server_report.h"
#include "features/command/server_identity.h"
#include "features/server_admin/statistics_sources.h"
#include "registry/session_registry.h"
#include "shares/share_runtime.h"

namespace brellix::bootstrap {
namespace {

std::int64_t saturate64(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// A failed lookup names no address.
// kept alive by: the scheduler that owns the pool, which outlives the service
runtime::Awaitable<std::vector<settings::IpAddress>> resolve_ip_addresses(runtime::BlockingPool* pool,
                                                                          std::string host) {
  auto lookup = resolve_with_system(pool, std::move(host));
  auto found = co_await std::move(lookup);
  co_return found.value_or(std::vector<settings::IpAddress>{});
}

runtime::Awaitable<std::vector<auxiliary_ports::RedirectCandidate>> no_candidates() {
  co_return std::vector<auxiliary_ports::RedirectCandidate>{};
}

}  // namespace

runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>> resolve_with_system(runtime::BlockingPool* pool,
                                                                                         std::string host) {
  auto found = co_await features::resolve_host_addresses(*pool, std::move(host), 0);
  if (!found) co_return std::nullopt;
  std::vector<settings::IpAddress> addresses;
  for (const auto& peer : *found) {
    settings::IpAddress address;
    address.family = peer.is_v6() ? settings::IpFamily::V6 : settings::IpFamily::V4;
    address.bytes = peer.bytes;
    addresses.push_back(address);
  }
  co_return addresses;
}

void ShareSettleTable::remember(const registry::SessionKey& key,
                                const std::shared_ptr<features::StoreShareSession>& session,
                                shares::SpoolPauseGuard pause) {
  std::vector<Entry> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= sweep_at_) {
    for (auto at = sessions_.begin(); at != sessions_.end();) {
      if (at->second.session.expired()) {
        dropped.push_back(std::move(at->second));
        at = sessions_.erase(at);
      } else {
        ++at;
      }
    }
    sweep_at_ = std::max(kFirstSweepAt, sessions_.size() * 2);
  }
  auto& entry = sessions_[key];
  dropped.push_back(std::move(entry));
  entry = Entry{session, std::make_shared<shares::SpoolPauseGuard>(std::move(pause))};
}

runtime::Awaitable<std::optional<std::string>> ShareSettleTable::settle(registry::SessionKey key,
                                                                        std::chrono::nanoseconds limit) {
  std::shared_ptr<features::StoreShareSession> session;
  std::shared_ptr<shares::SpoolPauseGuard> pause;
  {
    std::lock_guard lock(mutex_);
    // A login's force-enter task settles once: its entry goes now, so a
    // quiet session keeps nothing here for the rest of its life.
    auto found = sessions_.find(key);
    if (found != sessions_.end()) {
      session = found->second.session.lock();
      pause = std::move(found->second.pause);
      sessions_.erase(found);
    }
  }
  std::optional<std::string> failure;
  if (session) {
    // `session` keeps the handle alive across the wait.
    auto settling = shares::force_enter_settle_step(session->handle(), *clock_, limit);
    failure = co_await std::move(settling);
  }
  // The timer flushes the session's changes again from here on.
  pause.reset();
  co_return failure;
}

void ShareSettleTable::resume(registry::SessionKey key) {
  Entry entry;
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  entry = std::move(found->second);
  sessions_.erase(found);
}

BackgroundTasks start_background_tasks(BackgroundInputs inputs) {
  BackgroundTasks tasks;
  auto& jobs = inputs.jobs;
  tasks.jobs = std::make_unique<runtime::TaskSet>(inputs.executor);
  tasks.jobs->spawn(background::announcement_job(jobs));
  tasks.jobs->spawn(background::password_reissue_purge_job(jobs));
  tasks.jobs->spawn(background::ban_expiry_job(jobs));
  tasks.jobs->spawn(background::force_enter_sweep_job(jobs));
  tasks.jobs->spawn(background::min_share_sweep_job(jobs));
  if (jobs.resolved_rules) tasks.jobs->spawn(background::access_rule_resolution_job(jobs));
  tasks.jobs->spawn(background::stats_push_job(jobs, *inputs.stop, *inputs.saved_settings));

  auxiliary_ports::SupervisorContext context;
  context.executor = inputs.executor;
  context.clock = jobs.clock;
  auxiliary_ports::ServerReportInputs report{jobs.runtime.registry, jobs.settings, jobs.hub_mode, jobs.statistics, {}};
  if (inputs.link_servers) report.linked = [links = inputs.link_servers] { return links->report_records(); };
  context.report = std::make_shared<const auxiliary_ports::ServerReport>(std::move(report));
  if (inputs.link_servers) {
    context.redirect.candidates = [links = inputs.link_servers] { return links->redirect_candidates(); };
  } else {
    context.redirect.candidates = [] { return no_candidates(); };
  }
  context.redirect.own_load = [registry = jobs.runtime.registry, settings = jobs.settings] {
    std::int64_t load = 0;
    if (auto terminals = registry->count_terminals()) load = saturate64(*terminals);
    const auto snapshot = settings ? settings() : nullptr;
    return std::pair<std::int64_t, std::int64_t>{load, snapshot ? saturate64(snapshot->max_sessions) : 0};
  };
  context.redirect.resolve = [pool = jobs.pool](std::string host) { return resolve_ip_addresses(pool, std::move(host)); };
  tasks.link_settings = inputs.link_settings ? inputs.link_settings
                                            : links::make_link_settings_publisher(links::default_link_settings());
  auto link_settings = tasks.link_settings->subscribe();
  tasks.supervisor = std::make_unique<runtime::TaskSet>(inputs.executor);
  tasks.supervisor->spawn(auxiliary_ports::run_auxiliary_port_supervisor(
      std::move(context), *inputs.stop, *inputs.saved_settings, std::move(link_settings)));
  return tasks;
}

}  // namespace brellix::bootstrap
