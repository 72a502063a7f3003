// The host names of the dynamic-DNS account: the service's domains and its
// host-name rule, availability, linking an account by its credentials, the
// service's list of the account's hosts, creating a host and choosing the
// primary one. Every operation blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pellar_link/link.h"

namespace brellix::pellar_link {

LinkResult<DomainList> fetch_domains(const PellarLink& link);
LinkResult<Availability> check_hostname_availability(const PellarLink& link, std::string_view label,
                                                     std::string_view domain);
LinkResult<HostList> list_remote_hosts(const PellarLink& link, std::string_view email, std::string_view password);
// The stored account's hosts; a refused account is marked halted "badauth".
LinkResult<HostList> fetch_remote_hosts(PellarLink& link);
// Verifies the credentials at the service, then stores the account.
LinkResult<HostList> link_account(PellarLink& link, std::string_view email, std::string_view password);
// The normalized name of the new host, which joins the link's hosts.
LinkResult<std::string> create_remote_host(PellarLink& link, std::string_view label, std::string_view domain,
                                           std::int64_t now);
LinkResult<void> select_primary_host(PellarLink& link, std::string_view fqdn);

}  // namespace brellix::pellar_link
