#include "bootstrap/background_wiring.h"

#include <algorithm>
#include <limits>

#include "auxiliary_ports/server_report.h"
#include "features/command/server_identity.h"
#include "features/server_admin/statistics_sources.h"
#include "registry/session_registry.h"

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
  tasks.jobs->spawn(background::stats_push_job(jobs, inputs.stop, inputs.saved_settings));

  auxiliary_ports::SupervisorContext context;
  context.executor = inputs.executor;
  context.clock = &jobs.clock.get();
  auxiliary_ports::ServerReportInputs report{jobs.runtime.registry, jobs.settings, jobs.hub_mode, jobs.statistics,
                                             [links = inputs.link_servers] { return links->report_records(); }};
  context.report = std::make_shared<const auxiliary_ports::ServerReport>(std::move(report));
  context.redirect.candidates = [links = inputs.link_servers] { return links->redirect_candidates(); };
  context.redirect.own_load = [registry = jobs.runtime.registry, settings = jobs.settings] {
    std::int64_t load = 0;
    if (auto terminals = registry->count_terminals()) load = saturate64(*terminals);
    const auto snapshot = settings ? settings() : nullptr;
    return std::pair<std::int64_t, std::int64_t>{load, snapshot ? saturate64(snapshot->max_sessions) : 0};
  };
  context.redirect.resolve = [pool = &jobs.pool.get()](std::string host) { return resolve_ip_addresses(pool, std::move(host)); };
  tasks.link_settings = inputs.link_settings;
  auto link_settings = inputs.link_settings->subscribe();
  tasks.supervisor = std::make_unique<runtime::TaskSet>(inputs.executor);
  tasks.supervisor->spawn(auxiliary_ports::run_auxiliary_port_supervisor(
      std::move(context), inputs.stop, inputs.saved_settings, std::move(link_settings)));
  return tasks;
}

}  // namespace brellix::bootstrap
