#include "pellar_link/status.h"

#include "pellar_link/updates.h"
#include "support/time_text.h"

namespace brellix::pellar_link {
namespace {

ResultView view_of(std::string code, std::int64_t at) { return ResultView{std::move(code), support::format_utc_timestamp(at)}; }

}  // namespace

LinkResult<LinkStatus> link_status(PellarLink& link) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  auto ipv6 = read_pellar_ipv6_state(link);
  if (!ipv6) return std::unexpected(ipv6.error());
  std::optional<reachability::LocalIpv6State> local;
  if (auto view = link.listener_view()) local = reachability::update_local_ipv6_state(link.ipv6(), view->addresses);
  const reachability::ExternalIpv6 observed = reachability::read_observed_ipv6(link.ipv6());
  auto [check, withheld] = link.with_status([](RuntimeStatus& status) {
    return std::make_pair(status.ipv6_check, status.withheld);
  });

  LinkStatus out;
  // A link switched off by configuration names no service it talks to:
  // "offline", the word the port verification gives such a link too.
  out.service = link.transport().offline() ? std::string(kOfflineService) : reachability::service_endpoints().root;
  if (state->account) out.account = state->account->email;
  out.fqdn = state->primary;
  out.primary = state->primary;
  for (const auto& host : state->hosts) {
    LinkHostView view{host.fqdn, state->primary == host.fqdn, std::nullopt, host.halted};
    if (host.result) view.last_result = view_of(host.result->code, host.result->at);
    out.hosts.push_back(std::move(view));
  }
  if (state->last_success) out.last_success = view_of(state->last_success->ip, state->last_success->at);
  if (state->last_result) out.last_result = view_of(state->last_result->code, state->last_result->at);
  out.halted = state->halted;
  if (state->registration) out.registration = view_of(state->registration->email, state->registration->expires_at);
  out.registration_outcome = state->registration_outcome;

  using Kind = reachability::LocalIpv6State::Kind;
  Ipv6View& v = out.ipv6;
  v.register_ipv6 = ipv6->register_ipv6;
  v.last_sent = ipv6->last_sent_ipv6;
  if (ipv6->last_sent_at >= 1) v.last_sent_at = support::format_utc_timestamp(ipv6->last_sent_at);
  const bool available = local && local->kind == Kind::Available;
  if (available) v.current = reachability::format_ipv6(local->address);
  v.current_state = local ? std::string(reachability::local_state_text(local->kind)) : std::string("unknown");
  switch (observed.kind) {
    case reachability::ExternalIpv6::Kind::Observed:
      v.observed = reachability::format_ipv6(observed.address);
      v.observed_state = "observed";
      break;
    case reachability::ExternalIpv6::Kind::Unreachable:
      v.observed_state = "unreachable";
      break;
    case reachability::ExternalIpv6::Kind::Unknown:
      v.observed_state = "not_yet";
      break;
  }
  v.mismatch = available && observed.kind == reachability::ExternalIpv6::Kind::Observed &&
               observed.address != local->address;
  if (available && check && check->address == local->address) {
    v.reachability = std::string(reachability::port_check_word(check->outcome));
  }
  v.withheld = withheld;
  v.delete_pending = !ipv6->pending_hosts.empty();
  v.pending_hosts = ipv6->pending_hosts;
  if (ipv6->last_delete) v.last_delete = view_of(ipv6->last_delete->code, ipv6->last_delete->at);
  return out;
}

LinkResult<bool> unlink_account(PellarLink& link, std::int64_t now) {
  link.with_status([](RuntimeStatus& status) { status.suspended = true; });
  struct Resume {
    PellarLink& link;
    ~Resume() {
      link.with_status([](RuntimeStatus& status) { status.suspended = false; });
    }
  } resume{link};
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  std::vector<std::string> names;
  for (const auto& host : state->hosts) names.push_back(host.fqdn);
  StoredIpv6 scheduled;
  {
    auto lock = link.lock_state();
    auto ipv6 = read_pellar_ipv6_state(link);
    if (!ipv6) return std::unexpected(ipv6.error());
    schedule_aaaa_deletes(*ipv6, names);
    if (auto saved = save_pellar_ipv6_state(link.database(), *ipv6); !saved) return std::unexpected(saved.error());
    scheduled = std::move(*ipv6);
  }
  bool may_remain = false;
  if (state->account && !scheduled.pending_hosts.empty()) {
    auto pass = process_pending_aaaa_deletes(link, now);
    may_remain = !pass || (*pass != AaaaDeleteResult::Removed && *pass != AaaaDeleteResult::NotPresent);
  }
  {
    auto lock = link.lock_state();
    auto fresh = read_pellar_link_state(link.database());
    if (!fresh) return std::unexpected(fresh.error());
    StoredLinkState reset;
    reset.device_seed = fresh->device_seed;
    if (auto saved = save_pellar_link_state(link, reset); !saved) return std::unexpected(saved.error());
  }
  {
    auto lock = link.lock_state();
    auto ipv6 = read_pellar_ipv6_state(link);
    if (!ipv6) return std::unexpected(ipv6.error());
    ipv6->last_sent_ipv6.reset();
    ipv6->last_delete.reset();
    ipv6->pending_hosts.clear();
    ipv6->last_sent_at = 0;
    if (auto saved = save_pellar_ipv6_state(link.database(), *ipv6); !saved) return std::unexpected(saved.error());
  }
  link.with_status([](RuntimeStatus& status) { status.ipv6_check.reset(); });
  link.hosts_changed_wakeup().notify();
  return may_remain;
}

}  // namespace brellix::pellar_link
