#include "pellar_link/hosts.h"

#include <algorithm>

#include "pellar_link/updates.h"
#include "persistence/accounts/passwords.h"
#include "settings/json_text.h"
#include "support/crypto.h"
#include "support/unicode.h"

namespace brellix::pellar_link {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool label_and_domain_fit(std::string_view label, std::string_view domain) {
  return !label.empty() && label.size() <= 63 && !domain.empty() && domain.size() <= 253;
}

}  // namespace

LinkResult<DomainList> fetch_domains(const PellarLink& link) {
  auto reply = link.transport().send(reachability::build_get_request(reachability::service_endpoints().root +
                                                                     "/api/v1/domains"));
  if (!reply || reply->status != 200) return std::unexpected(classify_failed_reply(reply));
  auto read = read_domains_reply(reply->body);
  if (!read) return link_failure(PellarLinkErrorKind::Unexpected);
  return std::move(*read);
}

LinkResult<Availability> check_hostname_availability(const PellarLink& link, std::string_view label,
                                                     std::string_view domain) {
  label = support::trim_white_space(label);
  domain = support::trim_white_space(domain);
  if (!label_and_domain_fit(label, domain)) return link_failure(PellarLinkErrorKind::Invalid);
  auto reply = link.transport().send(reachability::build_get_request(
      reachability::service_endpoints().root + "/api/v1/hostnames/availability?name=" +
      reachability::percent_encode_component(label) + "&domain=" + reachability::percent_encode_component(domain)));
  if (!reply || reply->status != 200) return std::unexpected(classify_failed_reply(reply));
  auto read = read_availability(reply->body);
  if (!read) return link_failure(PellarLinkErrorKind::Unexpected);
  return std::move(*read);
}

LinkResult<HostList> list_remote_hosts(const PellarLink& link, std::string_view email, std::string_view password) {
  persistence::WipedText authorization(reachability::basic_authorization_value(email, password));
  auto reply = link.transport().send(reachability::build_get_request(
      reachability::service_endpoints().root + "/api/v1/hosts", {{"Authorization", *authorization}}));
  if (!reply || reply->status != 200) return std::unexpected(classify_failed_reply(reply));
  auto read = read_host_list(reply->body);
  if (!read) return link_failure(PellarLinkErrorKind::Unexpected);
  return std::move(*read);
}

LinkResult<HostList> fetch_remote_hosts(PellarLink& link) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->account) return link_failure(PellarLinkErrorKind::NotLinked);
  auto credentials = open_account_credentials(link, *state->account);
  if (!credentials) return std::unexpected(credentials.error());
  auto hosts = list_remote_hosts(link, credentials->email, credentials->password);
  if (!hosts && hosts.error().is(PellarLinkErrorKind::BadCredentials)) {
    if (auto halted = halt_on_bad_credentials(link, credentials->email); !halted) {
      return std::unexpected(halted.error());
    }
  }
  return hosts;
}

LinkResult<HostList> link_account(PellarLink& link, std::string_view email, std::string_view password) {
  auto address = validate_account_email(email);
  if (!address) return std::unexpected(address.error());
  if (password.empty() || password.size() > 512) return link_failure(PellarLinkErrorKind::Invalid);
  auto hosts = list_remote_hosts(link, *address, password);
  if (!hosts) return hosts;
  auto sealed = encrypt_link_secret(link, support::as_bytes(password));
  if (!sealed) return std::unexpected(sealed.error());
  {
    auto lock = link.lock_state();
    auto state = read_pellar_link_state(link.database());
    if (!state) return std::unexpected(state.error());
    replace_account(*state, std::move(*address), std::move(*sealed));
    state->registration.reset();
    state->registration_outcome.reset();
    if (auto saved = save_pellar_link_state(link, *state); !saved) return std::unexpected(saved.error());
  }
  link.update_wakeup().notify();
  link.hosts_changed_wakeup().notify();
  return hosts;
}

LinkResult<std::string> create_remote_host(PellarLink& link, std::string_view label, std::string_view domain,
                                           std::int64_t now) {
  const std::string host_label = lower_ascii(support::trim_white_space(label));
  const std::string host_domain = lower_ascii(support::trim_white_space(domain));
  if (!label_and_domain_fit(host_label, host_domain)) return link_failure(PellarLinkErrorKind::Invalid);
  auto listed = read_pellar_link_state(link.database());
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  for (const auto& host : listed->hosts) names.push_back(host.fqdn);
  if (names.size() >= kMaxHosts) return link_failure(PellarLinkErrorKind::Invalid);
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->account) return link_failure(PellarLinkErrorKind::NotLinked);
  auto credentials = open_account_credentials(link, *state->account);
  if (!credentials) return std::unexpected(credentials.error());
  settings::JsonTextWriter body;
  body.begin_object();
  body.key("domain");
  body.string_value(host_domain);
  body.key("hostname");
  body.string_value(host_label);
  body.end_object();
  std::optional<reachability::ServiceReply> reply;
  {
    persistence::WipedText authorization(
        reachability::basic_authorization_value(credentials->email, credentials->password));
    reply = link.transport().send(reachability::build_post_json_request(
        reachability::service_endpoints().root + "/api/v1/hosts", {{"Authorization", *authorization}}, body.take()));
  }
  if (!reply || reply->status != 201) return std::unexpected(classify_failed_reply(reply));
  auto created = read_created(reply->body);
  if (!created) return link_failure(PellarLinkErrorKind::Unexpected);
  auto name = normalize_host_name(*created);
  if (!name) return std::unexpected(name.error());
  if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  if (auto selected = select_hosts(link, names, now); !selected) return std::unexpected(selected.error());
  return std::move(*name);
}

LinkResult<void> select_primary_host(PellarLink& link, std::string_view fqdn) {
  auto name = normalize_host_name(fqdn);
  if (!name) return std::unexpected(name.error());
  {
    auto lock = link.lock_state();
    auto state = read_pellar_link_state(link.database());
    if (!state) return std::unexpected(state.error());
    if (!state->account || state->hosts.empty()) return link_failure(PellarLinkErrorKind::NotLinked);
    const bool listed = std::any_of(state->hosts.begin(), state->hosts.end(),
                                    [&](const StoredHost& host) { return host.fqdn == *name; });
    if (!listed) return link_failure(PellarLinkErrorKind::Invalid);
    if (state->primary != *name) {
      state->primary = *name;
      if (auto saved = save_pellar_link_state(link, *state); !saved) return saved;
    }
  }
  link.hosts_changed_wakeup().notify();
  return {};
}

}  // namespace brellix::pellar_link
