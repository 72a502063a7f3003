#include <set>

#include "background/jobs.h"
#include "features/command/server_identity.h"
#include "observability/event_line.h"
#include "persistence/accounts/access_rules.h"
#include "runtime/interval.h"

namespace brellix::background {
namespace {

// kept alive by: the scheduler that owns the pool, which outlives the jobs
runtime::Awaitable<std::optional<std::vector<registry::PeerAddress>>> lookup_with_system(runtime::BlockingPool* pool,
                                                                                          std::string host) {
  auto found = co_await features::resolve_host_addresses(*pool, std::move(host), 0);
  std::optional<std::vector<registry::PeerAddress>> addresses;
  if (found) addresses = std::move(*found);
  co_return addresses;
}

}  // namespace

HostLookup system_host_lookup(runtime::BlockingPool* pool) {
  return [pool](std::string host) { return lookup_with_system(pool, std::move(host)); };
}

runtime::Awaitable<void> run_access_rule_resolution_pass(JobContext context) {
  std::optional<std::vector<persistence::AccessRule>> rules;
  if (context.runtime.access_rules && context.resolved_rules) {
    // The listing runs on the blocking pool, not on the job's worker.
    auto list = [store = persistence::AccessRuleStore{context.runtime.access_rules}] {
      return persistence::list_access_rules(store);
    };
    auto listed = co_await runtime::run_blocking(context.pool.get(), std::move(list));
    if (listed && *listed) {
      rules = std::move(**listed);
    } else {
      observability::write_event_line("BRELLIX_ACCESS_DNS_DEGRADED rules-unavailable");
    }
  }
  std::vector<persistence::AccessRule> hostnames;
  for (const auto& rule : rules.value_or(std::vector<persistence::AccessRule>{})) {
    if (rule.kind == persistence::AccessRuleKind::Hostname) hostnames.push_back(rule);
  }
  for (const auto& rule : hostnames) {
    auto lookup = context.resolve ? context.resolve(rule.value)
                                  : lookup_with_system(&context.pool.get(), rule.value);
    auto addresses = co_await std::move(lookup);
    if (addresses && !addresses->empty()) {
      features::store_resolved_addresses(*context.resolved_rules, rule.id, std::move(*addresses));
    } else {
      // The addresses found earlier stay in force.
      observability::write_event_line("BRELLIX_ACCESS_DNS_UNRESOLVED rule={} keeping-previous", rule.id);
    }
  }
  // Deleted rules, and rules that are no longer host names, lose theirs.
  if (rules) features::prune_resolved_addresses(*context.resolved_rules, hostnames);
}

runtime::Awaitable<void> access_rule_resolution_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(3600), runtime::MissedTicks::Delay);
  for (;;) {
    co_await interval.tick();
    auto pass = run_access_rule_resolution_pass(context);
    co_await std::move(pass);
  }
}

}  // namespace brellix::background
