// A user's other terminals (multi-login) and what moderation does to them
// afterwards: each is looked up again, filtered, told why and closed.
// Never fails its caller: a registry failure writes its
// "BRELLIX_MULTI_LOGIN_DEGRADED error_id=..." line and the answer shrinks.
// Any command task; each lookup holds the registry lock only while it copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "registry/terminal.h"

namespace brellix::features {

std::vector<registry::SessionSnapshot> list_other_terminals(const CommandRuntime& runtime,
                                                            const registry::SessionKey& key);

// No snapshot: none; multi-login off: the snapshot alone; on: every
// terminal of the user (the snapshot alone when the lookup fails).
std::vector<registry::SessionSnapshot> lookup_user_terminals(const CommandRuntime& runtime,
                                                             const std::optional<registry::SessionSnapshot>& snapshot,
                                                             bool multi_login);
// Copies a speed change to the user's other terminals that differ, guarded
// by the acting session when one is given.
void apply_speed_to_sibling_terminals(const CommandRuntime& runtime, const std::optional<registry::SessionKey>& actor,
                                      const registry::SessionKey& key, std::uint8_t speed);

// Kill: closes the terminals still at `checked_level` with "You were killed.".
void recheck_user_terminals(const CommandRuntime& runtime, const std::vector<registry::SessionSnapshot>& terminals,
                            bool remember_address, registry::UserLevel checked_level);
// Nuke: closes every listed terminal still open with "You were nuked."; the
// account is gone, so a terminal re-levelled meanwhile goes too.
void recheck_user_terminals_after_nuke(const CommandRuntime& runtime,
                                       const std::vector<registry::SessionSnapshot>& terminals,
                                       bool remember_address);
// A linked server's kill: every terminal below Console, "You were killed by server {server_alias}.".
void recheck_user_terminals_after_server_kill(const CommandRuntime& runtime,
                                              const std::vector<registry::SessionSnapshot>& terminals,
                                              bool remember_address, std::string_view server_alias);
// Ghost: every terminal, "killed by {actor}: ghosting".
void recheck_user_terminals_after_ghost(const CommandRuntime& runtime,
                                        const std::vector<registry::SessionSnapshot>& terminals,
                                        bool remember_address, std::string_view actor);

// Passes a low-level terminal's IPv4 address to the recent-address list
// while that list is switched on.
void remember_terminal_address(const CommandRuntime& runtime, const registry::SessionSnapshot& terminal);
// Adds a client address (an IPv4-mapped one as IPv4) to the recent-address
// list while the reconnect cooldown is on, the switch read afresh.
void remember_recent_client_address(const CommandRuntime& runtime, const registry::PeerAddress& address);

// The terminal's last frame as its closing item, within the byte budget;
// without a frame, or when refused, its close signal instead.
void close_terminal_with(const registry::SessionSnapshot& terminal, std::optional<protocol::SharedBytes> frame);

}  // namespace brellix::features
