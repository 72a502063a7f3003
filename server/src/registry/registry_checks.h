// One-question registry checks for the login path, statistics and periodic
// jobs: the login rate and per-address limits before a commit, whether a
// name is held, live terminal levels, the cleanup retries still owed and
// one live terminal of a user.
// Safe on any thread; each holds one lock for one short section.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

// Restarts a window 60 seconds old or older (then: limit 0); never counts.
RegistryResult<bool> login_rate_limit_reached(SessionRegistry& registry, std::uint16_t limit);
RegistryResult<bool> source_ip_limit_reached(SessionRegistry& registry, const PeerAddress& address,
                                             std::uint64_t limit);
// A user's committed terminals (as `snapshot_user_terminals` answers) and the
// number of local terminals (as `count_terminals` answers), read in one lock
// take: the login path asks both in a row under the admission lock.
struct UserTerminalsAndCount {
  std::vector<SessionSnapshot> terminals;
  std::uint64_t local_terminals = 0;
};
RegistryResult<UserTerminalsAndCount> snapshot_user_terminals_and_count(SessionRegistry& registry,
                                                                       std::string_view name_key);
// A name held only by a reservation counts as online.
RegistryResult<bool> is_name_online(SessionRegistry& registry, std::string_view name);

struct TerminalLevel {
  SessionKey key;
  UserLevel level = 0;
};
// Committed terminals neither withdrawn nor closing: key and level only.
RegistryResult<std::vector<TerminalLevel>> list_live_terminal_levels(SessionRegistry& registry);
// Sessions whose registry removal the cleanup retry worker still owes.
RegistryResult<std::uint64_t> count_pending_cleanup_retries(SessionRegistry& registry);
// The occupied slots of the first committed console (level 5) terminal's
// outbound queue; 0 without one.
RegistryResult<std::uint64_t> console_outbound_backlog(SessionRegistry& registry);
// Unlike snapshot_user_terminal, a closing terminal is absent.
RegistryResult<std::optional<SessionSnapshot>> snapshot_live_user_terminal(SessionRegistry& registry,
                                                                           std::string_view name_key,
                                                                           const SessionKey& key);

}  // namespace brellix::registry
