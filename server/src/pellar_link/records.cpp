#include "pellar_link/records.h"

#include <nlohmann/json.hpp>

#include <array>

namespace brellix::pellar_link {
namespace {

using settings::DocumentCodec;
using settings::DocumentShape;
using settings::field;
using settings::ListCodec;
using settings::OptionalCodec;
using settings::Presence;
using settings::UnknownKeys;
using settings::WriteRule;

constexpr auto kRequired = Presence::Required;

// --- section `pellar`: unknown keys refused at every level -----------------

constexpr std::array kAccountFields{
    field<&StoredAccount::email>("email", kRequired),
    field<&StoredAccount::password>("password", kRequired),
};
const DocumentShape kAccountShape{"StoredAccount", kAccountFields, {}, UnknownKeys::Refuse};

constexpr std::array kResultFields{
    field<&StoredResult::code>("code", kRequired),
    field<&StoredResult::at>("at", kRequired),
};
const DocumentShape kResultShape{"StoredResult", kResultFields, {}, UnknownKeys::Refuse};
using ResultCodec = OptionalCodec<DocumentCodec<StoredResult, kResultShape>>;

constexpr std::array kHostFields{
    field<&StoredHost::fqdn>("fqdn", kRequired),
    field<&StoredHost::result, ResultCodec>("result", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredHost::halted>("halted", Presence::Defaulted, WriteRule::IfValue),
};
const DocumentShape kHostShape{"StoredHost", kHostFields, {}, UnknownKeys::Refuse};

constexpr std::array kSuccessFields{
    field<&StoredSuccess::ip>("ip", kRequired),
    field<&StoredSuccess::at>("at", kRequired),
};
const DocumentShape kSuccessShape{"StoredSuccess", kSuccessFields, {}, UnknownKeys::Refuse};

constexpr std::array kRegistrationFields{
    field<&StoredRegistration::id>("id", kRequired),
    field<&StoredRegistration::poll_token>("pollToken", kRequired),
    field<&StoredRegistration::private_key>("privateKey", kRequired),
    field<&StoredRegistration::email>("email", kRequired),
    field<&StoredRegistration::expires_at>("expiresAt", kRequired),
    field<&StoredRegistration::poll_interval>("pollInterval", kRequired),
};
const DocumentShape kRegistrationShape{"StoredRegistration", kRegistrationFields, {}, UnknownKeys::Refuse};

constexpr std::array kStoredFields{
    field<&StoredLinkState::device_seed>("deviceSeed", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::account, OptionalCodec<DocumentCodec<StoredAccount, kAccountShape>>>(
        "account", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::fqdn>("fqdn", Presence::Defaulted, WriteRule::Never),
    field<&StoredLinkState::hosts, ListCodec<DocumentCodec<StoredHost, kHostShape>>>("hosts", Presence::Defaulted,
                                                                                     WriteRule::IfNotDefault),
    field<&StoredLinkState::primary>("primary", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::last_success, OptionalCodec<DocumentCodec<StoredSuccess, kSuccessShape>>>(
        "lastSuccess", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::last_result, ResultCodec>("lastResult", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::halted>("halted", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::registration, OptionalCodec<DocumentCodec<StoredRegistration, kRegistrationShape>>>(
        "registration", Presence::Defaulted, WriteRule::IfValue),
    field<&StoredLinkState::registration_outcome>("registrationOutcome", Presence::Defaulted, WriteRule::IfValue),
};
const DocumentShape kStoredShape{"Stored", kStoredFields, {}, UnknownKeys::Refuse};

// --- section `pellar_ipv6`: unknown keys skipped ---------------------------

constexpr std::array kIpv6ResultFields{
    field<&StoredIpv6Result::code>("code", kRequired),
    field<&StoredIpv6Result::at>("at", kRequired),
};
const DocumentShape kIpv6ResultShape{"StoredIpv6Result", kIpv6ResultFields, {}, UnknownKeys::Skip};

constexpr std::array kIpv6Fields{
    field<&StoredIpv6::register_ipv6>("registerIpv6"),
    field<&StoredIpv6::last_sent_ipv6>("lastSentIpv6"),
    field<&StoredIpv6::last_sent_at>("lastSentAt"),
    field<&StoredIpv6::delete_pending>("deletePending"),
    field<&StoredIpv6::pending_hosts>("pendingHosts"),
    field<&StoredIpv6::last_delete, OptionalCodec<DocumentCodec<StoredIpv6Result, kIpv6ResultShape>>>("lastDelete"),
};
const DocumentShape kIpv6Shape{"StoredIpv6", kIpv6Fields, {}, UnknownKeys::Skip};

// --- replies: unknown keys skipped ------------------------------------------

constexpr std::array kSealedFields{
    field<&SealedPassword::alg>("alg", kRequired),
    field<&SealedPassword::ephemeral_public_key>("ephemeral_public_key", kRequired),
    field<&SealedPassword::nonce>("nonce", kRequired),
    field<&SealedPassword::ciphertext>("ciphertext", kRequired),
};
const DocumentShape kSealedShape{"SealedPassword", kSealedFields, {}, UnknownKeys::Skip};

constexpr std::array kStateFields{
    field<&State::status>("status", kRequired),
    field<&State::email>("email"),
    field<&State::reason>("reason"),
    field<&State::sealed_password, OptionalCodec<DocumentCodec<SealedPassword, kSealedShape>>>("sealed_password"),
    field<&State::delivered>("delivered"),
};
const DocumentShape kStateShape{"State", kStateFields, {}, UnknownKeys::Skip};

constexpr std::array kAcceptedFields{
    field<&Accepted::registration_id>("registration_id", kRequired),
    field<&Accepted::poll_token>("poll_token", kRequired),
    field<&Accepted::expires_at>("expires_at", kRequired),
    field<&Accepted::poll_interval>("poll_interval"),
};
const DocumentShape kAcceptedShape{"Accepted", kAcceptedFields, {}, UnknownKeys::Skip};

struct DomainEntry {
  std::string domain;
  bool operator==(const DomainEntry&) const = default;
};
constexpr std::array kDomainFields{field<&DomainEntry::domain>("domain", kRequired)};
const DocumentShape kDomainShape{"Domain", kDomainFields, {}, UnknownKeys::Skip};

// The service's rule as its own reader reads it; never written here.
struct HostnameRuleCodec {
  using Type = settings::HostnameRule;
  static settings::Status read_text(settings::TextReader& reader, settings::HostnameRule& out) {
    auto rule = settings::deserialize_hostname_rule(reader);
    if (!rule) return std::unexpected(std::move(rule).error());
    out = std::move(*rule);
    return {};
  }
  static settings::Status read_value(const settings::JsonValue&, settings::HostnameRule&) {
    return std::unexpected(settings::value_error("struct HostnameRule is read from text only"));
  }
  static void write(settings::JsonTextWriter&, const settings::HostnameRule&) {}
};

struct DomainsReply {
  std::vector<DomainEntry> domains;
  settings::HostnameRule rule;
  bool operator==(const DomainsReply&) const = default;
};
constexpr std::array kDomainsFields{
    field<&DomainsReply::domains, ListCodec<DocumentCodec<DomainEntry, kDomainShape>>>("domains", kRequired),
    field<&DomainsReply::rule, HostnameRuleCodec>("hostname_rule", kRequired),
};
const DocumentShape kDomainsShape{"Reply", kDomainsFields, {}, UnknownKeys::Skip};

constexpr std::array kAvailabilityFields{
    field<&Availability::available>("available", kRequired),
    field<&Availability::reason>("reason"),
};
const DocumentShape kAvailabilityShape{"Availability", kAvailabilityFields, {}, UnknownKeys::Skip};

constexpr std::array kRemoteHostFields{
    field<&RemoteHost::fqdn>("fqdn", kRequired),       field<&RemoteHost::hostname>("hostname"),
    field<&RemoteHost::ipv4>("ipv4"),                  field<&RemoteHost::ipv6>("ipv6"),
    field<&RemoteHost::status>("status", kRequired),   field<&RemoteHost::updated_at>("updated_at"),
};
const DocumentShape kRemoteHostShape{"RemoteHost", kRemoteHostFields, {}, UnknownKeys::Skip};

constexpr std::array kHostListFields{
    field<&HostList::hosts, ListCodec<DocumentCodec<RemoteHost, kRemoteHostShape>>>("hosts", kRequired),
    field<&HostList::limit>("limit", kRequired),
};
const DocumentShape kHostListShape{"HostList", kHostListFields, {}, UnknownKeys::Skip};

struct Created {
  std::string fqdn;
  bool operator==(const Created&) const = default;
};
constexpr std::array kCreatedFields{field<&Created::fqdn>("fqdn", kRequired)};
const DocumentShape kCreatedShape{"Created", kCreatedFields, {}, UnknownKeys::Skip};

struct Removed {
  bool removed = false;
  bool operator==(const Removed&) const = default;
};
constexpr std::array kRemovedFields{field<&Removed::removed>("removed", kRequired)};
const DocumentShape kRemovedShape{"Removed", kRemovedFields, {}, UnknownKeys::Skip};

}  // namespace

settings::DocumentResult<StoredLinkState> read_link_state_text(std::string_view text) {
  auto read = settings::read_document_from_text<StoredLinkState>(text, kStoredShape);
  if (!read) return read;
  StoredLinkState& state = *read;
  if (auto fqdn = std::exchange(state.fqdn, std::nullopt); fqdn && state.hosts.empty()) {
    state.hosts.push_back(StoredHost{*fqdn, std::nullopt, std::nullopt});
    state.primary = *fqdn;
  }
  if (state.hosts.empty()) {
    state.primary.reset();
  } else {
    const bool named = state.primary && std::any_of(state.hosts.begin(), state.hosts.end(),
                                                    [&](const StoredHost& h) { return h.fqdn == *state.primary; });
    if (!named) state.primary = state.hosts.front().fqdn;
  }
  return read;
}

std::string write_link_state_text(const StoredLinkState& state) {
  return settings::write_document_text(kStoredShape, state);
}

settings::DocumentResult<StoredIpv6> read_ipv6_state_text(std::string_view text) {
  return settings::read_document_from_text<StoredIpv6>(text, kIpv6Shape);
}

std::string merge_ipv6_state_text(const std::optional<std::string>& stored, const StoredIpv6& state) {
  nlohmann::json base = nlohmann::json::object();
  if (stored) {
    auto parsed = nlohmann::json::parse(*stored, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) base = std::move(parsed);
  }
  base["registerIpv6"] = state.register_ipv6;
  base["lastSentIpv6"] = state.last_sent_ipv6 ? nlohmann::json(*state.last_sent_ipv6) : nlohmann::json(nullptr);
  base["lastSentAt"] = state.last_sent_at;
  base["deletePending"] = state.delete_pending;
  base["pendingHosts"] = state.pending_hosts;
  base["lastDelete"] = state.last_delete
                           ? nlohmann::json{{"code", state.last_delete->code}, {"at", state.last_delete->at}}
                           : nlohmann::json(nullptr);
  return base.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

settings::DocumentResult<State> read_registration_state(std::string_view body) {
  return settings::read_document_from_text<State>(body, kStateShape);
}

settings::DocumentResult<Accepted> read_accepted(std::string_view body) {
  return settings::read_document_from_text<Accepted>(body, kAcceptedShape);
}

settings::DocumentResult<DomainList> read_domains_reply(std::string_view body) {
  auto read = settings::read_document_from_text<DomainsReply>(body, kDomainsShape);
  if (!read) return std::unexpected(std::move(read).error());
  DomainList list;
  for (auto& entry : read->domains) list.domains.push_back(std::move(entry.domain));
  list.rule = std::move(read->rule);
  return list;
}

settings::DocumentResult<Availability> read_availability(std::string_view body) {
  return settings::read_document_from_text<Availability>(body, kAvailabilityShape);
}

settings::DocumentResult<HostList> read_host_list(std::string_view body) {
  return settings::read_document_from_text<HostList>(body, kHostListShape);
}

settings::DocumentResult<std::string> read_created(std::string_view body) {
  auto read = settings::read_document_from_text<Created>(body, kCreatedShape);
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(read->fqdn);
}

settings::DocumentResult<bool> read_removed(std::string_view body) {
  auto read = settings::read_document_from_text<Removed>(body, kRemovedShape);
  if (!read) return std::unexpected(std::move(read).error());
  return read->removed;
}

}  // namespace brellix::pellar_link
