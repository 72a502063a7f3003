// The stored documents of the dynamic-DNS link (section `pellar`, read
// strictly and written whole; section `pellar_ipv6`, read leniently and
// merged over what is stored) and the service's reply bodies the link reads.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/document_reader.h"
#include "settings/host_name_rule.h"

namespace brellix::pellar_link {

struct StoredAccount {
  std::string email;
  std::string password;  // stored secret text
  bool operator==(const StoredAccount&) const = default;
};

struct StoredResult {
  std::string code;
  std::int64_t at = 0;
  bool operator==(const StoredResult&) const = default;
};

struct StoredHost {
  std::string fqdn;
  std::optional<StoredResult> result;
  std::optional<std::string> halted;
  bool operator==(const StoredHost&) const = default;
};

struct StoredSuccess {
  std::string ip;
  std::int64_t at = 0;
  bool operator==(const StoredSuccess&) const = default;
};

struct StoredRegistration {
  std::string id;
  std::string poll_token;   // stored secret text
  std::string private_key;  // stored secret text of the 32 key bytes
  std::string email;
  std::int64_t expires_at = 0;
  std::uint64_t poll_interval = 0;
  bool operator==(const StoredRegistration&) const = default;
};

// Section `pellar`.
struct StoredLinkState {
  std::optional<std::string> device_seed;
  std::optional<StoredAccount> account;
  std::optional<std::string> fqdn;  // the older single host; read only
  std::vector<StoredHost> hosts;
  std::optional<std::string> primary;
  std::optional<StoredSuccess> last_success;
  std::optional<StoredResult> last_result;
  std::optional<std::string> halted;
  std::optional<StoredRegistration> registration;
  std::optional<std::string> registration_outcome;
  bool operator==(const StoredLinkState&) const = default;
};

struct StoredIpv6Result {
  std::string code;
  std::int64_t at = 0;
  bool operator==(const StoredIpv6Result&) const = default;
};

// Section `pellar_ipv6`.
struct StoredIpv6 {
  bool register_ipv6 = true;
  std::optional<std::string> last_sent_ipv6;
  std::int64_t last_sent_at = 0;
  bool delete_pending = false;
  std::vector<std::string> pending_hosts;
  std::optional<StoredIpv6Result> last_delete;
  bool operator==(const StoredIpv6&) const = default;
};

// The whole text as `Stored`: unknown and repeated keys refused at every
// level; then the older `fqdn` folded into `hosts` and `primary` repaired.
settings::DocumentResult<StoredLinkState> read_link_state_text(std::string_view text);
// Compact, keys in declared order, absent values and empty `hosts` left out,
// `fqdn` never written; the empty record is "{}".
std::string write_link_state_text(const StoredLinkState& state);

// Unknown keys skipped; a repeated key or a wrong type fails.
settings::DocumentResult<StoredIpv6> read_ipv6_state_text(std::string_view text);
// The six keys put over `stored` when it is a JSON object (else over an
// empty one), keys in ascending order at every level.
std::string merge_ipv6_state_text(const std::optional<std::string>& stored, const StoredIpv6& state);

// --- Service replies -------------------------------------------------------

struct SealedPassword {
  std::string alg;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const SealedPassword&) const = default;
};

struct State {
  std::string status;
  std::optional<std::string> email;
  std::optional<std::string> reason;
  std::optional<SealedPassword> sealed_password;
  std::optional<bool> delivered;
  bool operator==(const State&) const = default;
};

struct Accepted {
  std::string registration_id;
  std::string poll_token;
  std::string expires_at;
  std::optional<std::uint64_t> poll_interval;
  bool operator==(const Accepted&) const = default;
};

struct Availability {
  bool available = false;
  std::optional<std::string> reason;
  bool operator==(const Availability&) const = default;
};

struct RemoteHost {
  std::string fqdn;
  std::optional<std::string> hostname;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::string status;
  std::optional<std::string> updated_at;
  bool operator==(const RemoteHost&) const = default;
};

struct HostList {
  std::vector<RemoteHost> hosts;
  std::uint32_t limit = 0;
  bool operator==(const HostList&) const = default;
};

struct DomainList {
  std::vector<std::string> domains;
  settings::HostnameRule rule;
};

settings::DocumentResult<State> read_registration_state(std::string_view body);
settings::DocumentResult<Accepted> read_accepted(std::string_view body);
settings::DocumentResult<DomainList> read_domains_reply(std::string_view body);
settings::DocumentResult<Availability> read_availability(std::string_view body);
settings::DocumentResult<HostList> read_host_list(std::string_view body);
// `Created`: the new host's `fqdn`.
settings::DocumentResult<std::string> read_created(std::string_view body);
// `Removed`: the `removed` flag.
settings::DocumentResult<bool> read_removed(std::string_view body);

}  // namespace brellix::pellar_link
