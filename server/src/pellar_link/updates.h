// Address updates: detect the external IPv4 address, decide whether an
// update is due, send one `/nic/update` for every selected host name, record
// the per-host results, halt on refusals and back off; the host list; and the
// IPv6 (AAAA) side: whether an update carries the IPv6 address, the
// reachability check, and the deletions of records that must go.
// Every operation blocks: run it on the blocking pool. Runs of the update
// loop never overlap each other; a forced run may overlap one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellar_link/link.h"
#include "pellar_link/update_result.h"

namespace brellix::pellar_link {

// The overall result, none when the run did nothing.
LinkResult<std::optional<UpdateResult>> run_address_update(PellarLink& link, std::int64_t now, bool forced);
LinkResult<UpdateResult> update_addresses_now(PellarLink& link, std::int64_t now);

// False when the hosts or the account changed since `hosts_at_start` was read.
LinkResult<bool> record_update_results(PellarLink& link, const std::string& email,
                                       const std::vector<std::string>& hosts_at_start,
                                       const std::vector<std::string>& selected,
                                       const std::vector<UpdateResult>& results, std::optional<std::uint32_t> ipv4,
                                       std::int64_t now);

// The link's hosts become `names` (normalized, first of repeats kept, at most 20).
LinkResult<void> select_hosts(PellarLink& link, const std::vector<std::string>& names, std::int64_t now);

// --- IPv6 records --------------------------------------------------------------

enum class AaaaDeleteResult : std::uint8_t {
  Removed,
  NotPresent,
  BadCredentials,
  HostUnavailable,
  NotAvailable,
  RateLimited,
  Unreachable,
  Unexpected,
};
// "removed", "not_present", "bad_credentials", "host_unavailable",
// "not_available", "rate_limited", "unreachable", "unexpected".
std::string_view aaaa_delete_word(AaaaDeleteResult result);

// The IPv6 address an update run sends, none when withheld (the withheld
// word goes to the runtime status).
LinkResult<std::optional<reachability::Ipv6Bytes>> decide_update_ipv6(PellarLink& link,
                                                                       const std::vector<std::string>& hosts,
                                                                       const StoredIpv6& state, bool forced,
                                                                       std::int64_t now);
LinkResult<AaaaDeleteResult> process_pending_aaaa_deletes(PellarLink& link, std::int64_t now);
void schedule_aaaa_deletes(StoredIpv6& state, const std::vector<std::string>& hosts);
void drop_pending_hosts(StoredIpv6& state, const std::vector<std::string>& hosts);
LinkResult<std::optional<AaaaDeleteResult>> set_ipv6_registration(PellarLink& link, bool on, std::int64_t now);
LinkResult<AaaaDeleteResult> withdraw_ipv6_registration(PellarLink& link, std::int64_t now);
LinkResult<void> halt_on_bad_credentials(PellarLink& link, const std::string& email);

}  // namespace brellix::pellar_link
