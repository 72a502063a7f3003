#include "pellar_link/updates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "observability/event_line.h"
#include "persistence/accounts/passwords.h"

namespace brellix::pellar_link {
namespace {

using reachability::Ipv6Bytes;
using reachability::PortCheckOutcome;

constexpr std::uint64_t kMaxDelay = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> host_names(const StoredLinkState& state) {
  std::vector<std::string> names;
  for (const auto& host : state.hosts) names.push_back(host.fqdn);
  return names;
}

std::int64_t later(std::int64_t now, std::uint64_t delay) {
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(now, 0));
  return delay >= room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(delay);
}

// The withheld word of a reachability check (none: the address is sent).
std::optional<std::string> reachability_word(PellarLink& link, const ListenerIpv6View& view,
                                             const Ipv6Bytes& local, bool forced, std::int64_t now) {
  std::optional<Ipv6Check> cached = link.with_status([&](RuntimeStatus& status) {
    return status.ipv6_check && status.ipv6_check->address == local ? status.ipv6_check : std::nullopt;
  });
  auto fresh = [&](const Ipv6Check& check) {
    const std::int64_t age = now - check.at;
    return check.outcome == PortCheckOutcome::Reachable ? age < 86'400 : age < 1800;
  };
  std::optional<PortCheckOutcome> outcome;
  if (cached && fresh(*cached) && !forced) {
    outcome = cached->outcome;
  } else if (!view.has_ipv6_endpoint) {
    outcome.reset();
  } else if (!link.port_checks().try_take_port_check_slot(std::chrono::steady_clock::now())) {
    if (cached) outcome = cached->outcome;
  } else {
    auto request = reachability::build_port_check_request(view.ipv6_port);
    request.url = reachability::service_endpoints().ipv6_root + "/api/port-check";
    request.family = reachability::AddressFamily::Ipv6Only;
    const auto result = reachability::run_port_check(link.transport(), request, view.ipv6_port);
    switch (result.outcome) {
      case PortCheckOutcome::Reachable:
      case PortCheckOutcome::Closed:
      case PortCheckOutcome::Timeout:
        link.with_status([&](RuntimeStatus& status) { status.ipv6_check = Ipv6Check{result.outcome, local, now}; });
        outcome = result.outcome;
        break;
      case PortCheckOutcome::RateLimited:
        link.port_checks().fill_port_check_window(std::chrono::steady_clock::now());
        if (cached) outcome = cached->outcome;
        break;
      default:
        if (cached) outcome = cached->outcome;
        break;
    }
  }
  if (!outcome) return "unchecked";
  if (*outcome == PortCheckOutcome::Reachable) return std::nullopt;
  return "unreachable";
}

AaaaDeleteResult delete_result_of(const std::optional<reachability::ServiceReply>& reply) {
  if (!reply) return AaaaDeleteResult::Unreachable;
  switch (reply->status) {
    case 200: {
      auto removed = read_removed(reply->body);
      if (!removed) return AaaaDeleteResult::NotAvailable;
      return *removed ? AaaaDeleteResult::Removed : AaaaDeleteResult::NotPresent;
    }
    case 404:
    case 405:
      return AaaaDeleteResult::NotAvailable;
    case 401:
      return AaaaDeleteResult::BadCredentials;
    case 403:
      return AaaaDeleteResult::HostUnavailable;
    case 429:
      return AaaaDeleteResult::RateLimited;
    default:
      return AaaaDeleteResult::Unexpected;
  }
}

}  // namespace

LinkResult<std::optional<UpdateResult>> run_address_update(PellarLink& link, std::int64_t now, bool forced) {
  using Result = std::optional<UpdateResult>;
  if (link.with_status([](RuntimeStatus& status) { return status.suspended; })) return Result();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->account) return Result();
  const std::vector<std::string> at_start = host_names(*state);
  if (!forced) {
    if (state->halted) return Result();
    const auto not_before = link.with_status([](RuntimeStatus& status) { return status.update_not_before; });
    if (not_before && now < *not_before) return Result();
  }
  std::vector<std::string> selected;
  for (const auto& host : state->hosts) {
    if (forced || !host.halted) selected.push_back(host.fqdn);
  }
  if (selected.empty()) return Result();
  auto ipv4 = reachability::lookup_external_ipv4(link.transport());
  if (!ipv4) {
    if (!forced) return Result();
    const std::vector results(selected.size(), UpdateResult::Unreachable);
    auto recorded = record_update_results(link, state->account->email, at_start, selected, results, std::nullopt, now);
    if (!recorded) return std::unexpected(recorded.error());
    return Result(UpdateResult::Unreachable);
  }
  link.external().adopt_service_address(*ipv4, "pellar-link");
  auto ipv6_state = read_pellar_ipv6_state(link);
  if (!ipv6_state) return std::unexpected(ipv6_state.error());
  auto ipv6 = decide_update_ipv6(link, at_start, *ipv6_state, forced, now);
  if (!ipv6) return std::unexpected(ipv6.error());
  if (!forced && !is_update_due(state->last_success, ipv6_state->last_sent_ipv6, *ipv4, ipv6->has_value(), *ipv6, now)) {
    return Result();
  }
  auto credentials = open_account_credentials(link, *state->account);
  if (!credentials) return std::unexpected(credentials.error());
  std::string query = "?hostname=";
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) query.push_back(',');
    query += reachability::percent_encode_component(selected[i]);
  }
  const std::string ipv4_text = reachability::format_ipv4(*ipv4);
  const std::string ipv6_text = *ipv6 ? reachability::format_ipv6(**ipv6) : std::string("none");
  query += "&myip=" + ipv4_text;
  if (*ipv6) query += "," + ipv6_text;
  std::optional<reachability::ServiceReply> reply;
  {
    persistence::WipedText authorization(
        reachability::basic_authorization_value(credentials->email, credentials->password));
    reply = link.transport().send(reachability::build_get_request(
        reachability::service_endpoints().root + "/nic/update" + query, {{"Authorization", *authorization}}));
  }
  const std::vector<UpdateResult> results = update_reply_codes(reply, selected.size());
  auto recorded = record_update_results(link, credentials->email, at_start, selected, results, *ipv4, now);
  if (!recorded) return std::unexpected(recorded.error());
  const bool success = std::any_of(results.begin(), results.end(), [](UpdateResult r) {
    return r == UpdateResult::Good || r == UpdateResult::Nochg;
  });
  if (*recorded && success && *ipv6) {
    if (auto sent = record_sent_ipv6(link, **ipv6, now); !sent) return std::unexpected(sent.error());
  }
  const std::uint64_t delay =
      reply && reply->retry_after && *reply->retry_after <= kMaxDelay ? *reply->retry_after : 1800;
  auto any = [&](std::initializer_list<UpdateResult> wanted) {
    return std::any_of(results.begin(), results.end(), [&](UpdateResult r) {
      return std::find(wanted.begin(), wanted.end(), r) != wanted.end();
    });
  };
  link.with_status([&](RuntimeStatus& status) {
    if (any({UpdateResult::RateLimited})) {
      status.update_not_before = later(now, delay);
    } else if (any({UpdateResult::Dnserr, UpdateResult::ServerError, UpdateResult::Unexpected})) {
      status.update_not_before = later(now, 1800);
    } else {
      status.update_not_before.reset();
    }
  });
  for (std::size_t i = 0; i < selected.size(); ++i) {
    observability::write_event_line("BRELLIX_PELLAR_UPDATE host={} address={} address6={} result={}", selected[i],
                                    ipv4_text, ipv6_text, update_result_word(results[i]));
  }
  return Result(overall_result(results));
}

LinkResult<UpdateResult> update_addresses_now(PellarLink& link, std::int64_t now) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!linked_host_names(*state)) return link_failure(PellarLinkErrorKind::NotLinked);
  auto ran = run_address_update(link, now, true);
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return link_failure(PellarLinkErrorKind::NotLinked);
  return **ran;
}

LinkResult<bool> record_update_results(PellarLink& link, const std::string& email,
                                       const std::vector<std::string>& hosts_at_start,
                                       const std::vector<std::string>& selected,
                                       const std::vector<UpdateResult>& results, std::optional<std::uint32_t> ipv4,
                                       std::int64_t now) {
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (host_names(*state) != hosts_at_start || !state->account || state->account->email != email) return false;
  const std::size_t pairs = std::min(selected.size(), results.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto host = std::find_if(state->hosts.begin(), state->hosts.end(),
                             [&](const StoredHost& h) { return h.fqdn == selected[i]; });
    if (host == state->hosts.end()) continue;
    host->result = StoredResult{std::string(update_result_word(results[i])), now};
    if (results[i] == UpdateResult::Good || results[i] == UpdateResult::Nochg) {
      host->halted.reset();
    } else if (results[i] == UpdateResult::Nohost || results[i] == UpdateResult::Notfqdn) {
      host->halted = std::string(update_result_word(results[i]));
    }
  }
  const std::vector<UpdateResult> used(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(pairs));
  state->last_result = StoredResult{std::string(update_result_word(overall_result(used))), now};
  auto halt = std::find_if(used.begin(), used.end(),
                           [](UpdateResult r) { return r == UpdateResult::Badauth || r == UpdateResult::Abuse; });
  if (halt != used.end()) {
    state->halted = std::string(update_result_word(*halt));
  } else if (std::all_of(used.begin(), used.end(), [](UpdateResult r) {
               return r == UpdateResult::Good || r == UpdateResult::Nochg || r == UpdateResult::Nohost ||
                      r == UpdateResult::Notfqdn;
             })) {
    if (ipv4) state->last_success = StoredSuccess{reachability::format_ipv4(*ipv4), now};
    state->halted.reset();
  }
  if (auto saved = save_pellar_link_state(link, *state); !saved) return std::unexpected(saved.error());
  return true;
}

LinkResult<void> select_hosts(PellarLink& link, const std::vector<std::string>& names, std::int64_t now) {
  std::vector<std::string> wanted;
  for (const auto& name : names) {
    auto normalized = normalize_host_name(name);
    if (!normalized) return std::unexpected(normalized.error());
    if (!contains(wanted, *normalized)) wanted.push_back(std::move(*normalized));
  }
  if (wanted.size() > kMaxHosts) return link_failure(PellarLinkErrorKind::Invalid);
  std::vector<std::string> removed;
  {
    auto lock = link.lock_state();
    auto state = read_pellar_link_state(link.database());
    if (!state) return std::unexpected(state.error());
    if (!state->account) return link_failure(PellarLinkErrorKind::NotLinked);
    for (const auto& host : state->hosts) {
      if (!contains(wanted, host.fqdn)) removed.push_back(host.fqdn);
    }
    std::vector<StoredHost> hosts;
    for (const auto& name : wanted) {
      auto old = std::find_if(state->hosts.begin(), state->hosts.end(),
                              [&](const StoredHost& h) { return h.fqdn == name; });
      hosts.push_back(StoredHost{name, old != state->hosts.end() ? old->result : std::nullopt, std::nullopt});
    }
    state->hosts = std::move(hosts);
    if (!state->primary || !contains(wanted, *state->primary)) {
      state->primary = wanted.empty() ? std::nullopt : std::optional<std::string>(wanted.front());
    }
    state->last_success.reset();
    state->last_result.reset();
    state->halted.reset();
    state->registration_outcome.reset();
    if (auto saved = save_pellar_link_state(link, *state); !saved) return saved;
  }
  bool removed_pending = false;
  {
    auto lock = link.lock_state();
    auto ipv6 = read_pellar_ipv6_state(link);
    if (!ipv6) return std::unexpected(ipv6.error());
    if (ipv6->last_sent_ipv6) {
      for (const auto& name : removed) {
        if (!contains(ipv6->pending_hosts, name)) ipv6->pending_hosts.push_back(name);
      }
    }
    if (ipv6->register_ipv6) drop_pending_hosts(*ipv6, wanted);
    if (auto saved = save_pellar_ipv6_state(link.database(), *ipv6); !saved) return saved;
    removed_pending = std::any_of(removed.begin(), removed.end(),
                                  [&](const std::string& name) { return contains(ipv6->pending_hosts, name); });
  }
  link.with_status([](RuntimeStatus& status) { status.update_not_before.reset(); });
  if (removed_pending) {
    if (auto pass = process_pending_aaaa_deletes(link, now); !pass) {
      observability::write_event_line("BRELLIX_PELLAR_LINK_DEGRADED stage=aaaa_delete error={}",
                                      debug_form(pass.error()));
    }
  }
  link.update_wakeup().notify();
  link.hosts_changed_wakeup().notify();
  return {};
}

// --- IPv6 records ------------------------------------------------------------

std::string_view aaaa_delete_word(AaaaDeleteResult result) {
  static constexpr std::array<std::string_view, 8> kWords{"removed",       "not_present",  "bad_credentials",
                                                          "host_unavailable", "not_available", "rate_limited",
                                                          "unreachable",   "unexpected"};
  return kWords[static_cast<std::size_t>(result)];
}

LinkResult<std::optional<Ipv6Bytes>> decide_update_ipv6(PellarLink& link, const std::vector<std::string>& hosts,
                                                        const StoredIpv6& state, bool forced, std::int64_t now) {
  using Answer = std::optional<Ipv6Bytes>;
  auto view = link.listener_view();
  if (!view) return Answer();
  const auto local = reachability::update_local_ipv6_state(link.ipv6(), view->addresses);
  using Kind = reachability::LocalIpv6State::Kind;
  std::optional<std::string> word;
  if (!state.register_ipv6) {
    word = "disabled";
  } else if (std::any_of(hosts.begin(), hosts.end(),
                         [&](const std::string& name) { return contains(state.pending_hosts, name); })) {
    word = "delete_pending";
  } else if (local.kind == Kind::None) {
    word = "no_address";
  } else if (local.kind == Kind::NotListening) {
    word = "not_listening";
  } else if (local.kind == Kind::Unsupported) {
    word = "unsupported";
  } else {
    reachability::detect_external_ipv6(link.ipv6(), view->addresses, link.transport());
    if (reachability::read_observed_ipv6(link.ipv6()).kind == reachability::ExternalIpv6::Kind::Unreachable) {
      word = "no_route";
    } else {
      word = reachability_word(link, *view, local.address, forced, now);
    }
  }
  link.with_status([&](RuntimeStatus& status) { status.withheld = word; });
  if (state.last_sent_ipv6 && (!state.register_ipv6 || local.kind == Kind::NotListening)) {
    {
      auto lock = link.lock_state();
      auto fresh = read_pellar_ipv6_state(link);
      if (!fresh) return std::unexpected(fresh.error());
      schedule_aaaa_deletes(*fresh, hosts);
      if (auto saved = save_pellar_ipv6_state(link.database(), *fresh); !saved) return std::unexpected(saved.error());
    }
    if (auto pass = process_pending_aaaa_deletes(link, now); !pass) return std::unexpected(pass.error());
  } else if (!state.pending_hosts.empty() && (!state.last_delete || now - state.last_delete->at > 86'399)) {
    const auto retry = link.with_status([](RuntimeStatus& status) { return status.aaaa_retry_not_before; });
    if (!retry || *retry <= now) {
      if (auto pass = process_pending_aaaa_deletes(link, now); !pass) return std::unexpected(pass.error());
    }
  }
  if (word) return Answer();
  return Answer(local.address);
}

LinkResult<AaaaDeleteResult> process_pending_aaaa_deletes(PellarLink& link, std::int64_t now) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->account) return link_failure(PellarLinkErrorKind::NotLinked);
  auto ipv6 = read_pellar_ipv6_state(link);
  if (!ipv6) return std::unexpected(ipv6.error());
  if (ipv6->pending_hosts.empty()) return AaaaDeleteResult::NotPresent;
  auto credentials = open_account_credentials(link, *state->account);
  if (!credentials) return std::unexpected(credentials.error());
  std::vector<std::string> finished;
  std::optional<AaaaDeleteResult> first_failure;
  std::optional<std::uint64_t> retry_after;
  bool any_removed = false;
  {
    persistence::WipedText authorization(
        reachability::basic_authorization_value(credentials->email, credentials->password));
    for (const auto& name : ipv6->pending_hosts) {
      reachability::ServiceRequest request = reachability::build_get_request(
          reachability::service_endpoints().root + "/api/v1/hosts/" + reachability::percent_encode_component(name) +
              "/ipv6",
          {{"Authorization", *authorization}});
      request.method = reachability::HttpMethod::Delete;
      auto reply = link.transport().send(request);
      const AaaaDeleteResult result = delete_result_of(reply);
      observability::write_event_line("BRELLIX_PELLAR_AAAA_DELETE host={} result={}", name, aaaa_delete_word(result));
      if (result == AaaaDeleteResult::Removed || result == AaaaDeleteResult::NotPresent) {
        any_removed = any_removed || result == AaaaDeleteResult::Removed;
        finished.push_back(name);
        continue;
      }
      if (!first_failure) {
        first_failure = result;
        if (reply) retry_after = reply->retry_after;
      }
      if (result == AaaaDeleteResult::BadCredentials || result == AaaaDeleteResult::RateLimited) break;
    }
  }
  const AaaaDeleteResult pass =
      first_failure ? *first_failure : (any_removed ? AaaaDeleteResult::Removed : AaaaDeleteResult::NotPresent);
  {
    auto lock = link.lock_state();
    auto fresh = read_pellar_ipv6_state(link);
    if (!fresh) return std::unexpected(fresh.error());
    fresh->last_delete = StoredIpv6Result{std::string(aaaa_delete_word(pass)), now};
    drop_pending_hosts(*fresh, finished);
    if (auto saved = save_pellar_ipv6_state(link.database(), *fresh); !saved) return std::unexpected(saved.error());
  }
  if (pass == AaaaDeleteResult::BadCredentials) {
    if (auto halted = halt_on_bad_credentials(link, credentials->email); !halted) return std::unexpected(halted.error());
  } else if (pass == AaaaDeleteResult::RateLimited) {
    const std::uint64_t delay = retry_after && *retry_after <= kMaxDelay ? *retry_after : 1800;
    link.with_status([&](RuntimeStatus& status) { status.aaaa_retry_not_before = later(now, delay); });
  }
  return pass;
}

void schedule_aaaa_deletes(StoredIpv6& state, const std::vector<std::string>& hosts) {
  if (!state.last_sent_ipv6) return;
  state.last_sent_ipv6.reset();
  state.last_sent_at = 0;
  for (const auto& name : hosts) {
    if (!contains(state.pending_hosts, name)) state.pending_hosts.push_back(name);
  }
}

void drop_pending_hosts(StoredIpv6& state, const std::vector<std::string>& hosts) {
  std::erase_if(state.pending_hosts, [&](const std::string& name) { return contains(hosts, name); });
}

LinkResult<std::optional<AaaaDeleteResult>> set_ipv6_registration(PellarLink& link, bool on, std::int64_t now) {
  using Answer = std::optional<AaaaDeleteResult>;
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  const std::vector<std::string> names = host_names(*state);
  StoredIpv6 saved_state;
  {
    auto lock = link.lock_state();
    auto ipv6 = read_pellar_ipv6_state(link);
    if (!ipv6) return std::unexpected(ipv6.error());
    ipv6->register_ipv6 = on;
    if (on) {
      drop_pending_hosts(*ipv6, names);
    } else {
      schedule_aaaa_deletes(*ipv6, names);
    }
    if (auto saved = save_pellar_ipv6_state(link.database(), *ipv6); !saved) return std::unexpected(saved.error());
    saved_state = std::move(*ipv6);
  }
  if (on) {
    link.update_wakeup().notify();
    return Answer();
  }
  if (saved_state.pending_hosts.empty() || !state->account) return Answer();
  auto pass = process_pending_aaaa_deletes(link, now);
  if (!pass) return std::unexpected(pass.error());
  return Answer(*pass);
}

LinkResult<AaaaDeleteResult> withdraw_ipv6_registration(PellarLink& link, std::int64_t now) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!linked_host_names(*state)) return link_failure(PellarLinkErrorKind::NotLinked);
  {
    auto lock = link.lock_state();
    auto ipv6 = read_pellar_ipv6_state(link);
    if (!ipv6) return std::unexpected(ipv6.error());
    ipv6->register_ipv6 = false;
    ipv6->last_sent_ipv6.reset();
    ipv6->last_sent_at = 0;
    for (const auto& host : state->hosts) {
      if (!contains(ipv6->pending_hosts, host.fqdn)) ipv6->pending_hosts.push_back(host.fqdn);
    }
    if (auto saved = save_pellar_ipv6_state(link.database(), *ipv6); !saved) return std::unexpected(saved.error());
  }
  link.with_status([](RuntimeStatus& status) { status.aaaa_retry_not_before.reset(); });
  return process_pending_aaaa_deletes(link, now);
}

LinkResult<void> halt_on_bad_credentials(PellarLink& link, const std::string& email) {
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->account || state->account->email != email) return {};
  state->halted = "badauth";
  return save_pellar_link_state(link, *state);
}

}  // namespace brellix::pellar_link
