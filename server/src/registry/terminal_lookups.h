// Read-only lookups on one terminal or one user beyond the snapshots of the
// registry itself: the identity records, console whois details, the keys
// and data ports of a user's terminals and the outbound queue of an open
// terminal.
// Each copies under the registry lock. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

struct TerminalIdentityRecord {
  LoginRecord login;  // transfer counters and identity group
  SharedSecret password;
  SessionKey key;
  bool mode_whois = false;
};

struct TerminalDetail {
  std::string client_info;
  std::uint64_t login_time = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t data_port = 0;
  PeerAddress peer_address;
  std::optional<std::uint32_t> login_value;
};

struct TerminalKeyPort {
  SessionKey key;
  std::uint16_t data_port = 0;
};

// A live terminal that holds a password.
RegistryResult<std::optional<TerminalIdentityRecord>> snapshot_terminal_identity(SessionRegistry& registry,
                                                                                 const SessionKey& key);
RegistryResult<std::vector<TerminalDetail>> list_terminal_details(SessionRegistry& registry,
                                                                  std::string_view name_key);
RegistryResult<std::vector<TerminalKeyPort>> list_user_share_keys(SessionRegistry& registry,
                                                                  std::string_view name_key);
// The outbound queue of a committed terminal that is neither closing nor
// closed, under the same test as `snapshot_session` with `is_open`; only the
// queue's handles are copied, not the terminal's state.
RegistryResult<std::optional<TerminalEgress>> open_terminal_egress(SessionRegistry& registry, const SessionKey& key);

}  // namespace brellix::registry
