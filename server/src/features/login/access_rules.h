// Access rules at login: which actions the enabled rules matching a client
// address ask for (refuse always, refuse after a bad password, clear the
// consent, reflect into a ban), and the reflection of `reflect-ban` rules
// into a seven-day server ban of the address, announced under SBAN and
// relayed as a timed ban (8022). Also the cache of the addresses that host-name rules
// resolved to, which the name-resolution job fills.
// Login handling tasks; the store runs on the blocking pool, the cache is
// read under its read lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "features/command/command_runtime.h"
#include "persistence/accounts/access_rules.h"
#include "registry/peer_address.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::features {

struct ResolvedAddressCache {
  runtime::PoisonableSharedMutex<std::map<std::int64_t, std::vector<registry::PeerAddress>>> addresses;
};

// A copy; empty for an unknown rule or a poisoned cache.
std::vector<registry::PeerAddress> resolved_addresses(ResolvedAddressCache& cache, std::int64_t rule_id);
void store_resolved_addresses(ResolvedAddressCache& cache, std::int64_t rule_id,
                              std::vector<registry::PeerAddress> addresses);
// Drops the entries of rules no longer listed.
void prune_resolved_addresses(ResolvedAddressCache& cache, const std::vector<persistence::AccessRule>& rules);

struct AccessRuleActions {
  bool deny_always = false;
  bool deny_bad_auth = false;
  bool clear_consent = false;
  bool reflect_ban = false;
  friend bool operator==(const AccessRuleActions&, const AccessRuleActions&) = default;
};

AccessRuleActions match_access_rules(const std::vector<persistence::AccessRule>& rules,
                                     const registry::PeerAddress& address, ResolvedAddressCache* cache);

// An unreadable rule list answers deny-always alone.
runtime::Awaitable<AccessRuleActions> evaluate_login_access_rules(CommandRuntime runtime,
                                                                  registry::PeerAddress address);
// The same over a rule list the caller read already (nothing when it could
// not be read), with the same event line for an unreadable one.
AccessRuleActions evaluate_listed_access_rules(const CommandRuntime& runtime,
                                               const std::optional<std::vector<persistence::AccessRule>>& rules,
                                               const registry::PeerAddress& address);

runtime::Awaitable<void> reflect_access_rule_bans(CommandRuntime runtime,
                                                  boost::asio::any_io_executor executor,
                                                  registry::PeerAddress address);

std::string access_ban_link_payload(std::string_view target, std::string_view server, std::uint64_t duration,
                                    std::string_view reason);

}  // namespace brellix::features
