// Read-only lookups on one terminal or one user beyond the snapshots of the
// registry itself: the profile and identity records, console whois details,
// a user's IPv6 address, the keys and data ports of a user's terminals and
// the outbound queue of an open terminal.
// Each copies under the registry lock; profiles complete their share count
// through the share index afterwards. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

struct TerminalProfile {
  TransferCounters transfers;
  UserLevel level = 0;
  std::string nick;
  std::string client_info;
  SessionKey key;
  std::uint64_t share_count = 0;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<std::uint32_t> login_value;
  bool mode_whois = false;
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};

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

// The user's standing terminal, open and committed.
RegistryResult<std::optional<TerminalProfile>> snapshot_user_identity(SessionRegistry& registry,
                                                                      std::string_view name_key);
RegistryResult<std::optional<TerminalProfile>> snapshot_identity_by_key(SessionRegistry& registry,
                                                                        const SessionKey& key);
// A live terminal that holds a password.
RegistryResult<std::optional<TerminalIdentityRecord>> snapshot_terminal_identity(SessionRegistry& registry,
                                                                                 const SessionKey& key);
RegistryResult<std::vector<TerminalDetail>> list_terminal_details(SessionRegistry& registry,
                                                                  std::string_view name_key);
// Only for a user known by a plain IPv6 address and without a login value.
RegistryResult<std::optional<PeerAddress>> user_ipv6_address(SessionRegistry& registry, std::string_view name);
RegistryResult<std::vector<TerminalKeyPort>> list_user_share_keys(SessionRegistry& registry,
                                                                  std::string_view name_key);
// The outbound queue of a committed terminal that is neither closing nor
// closed, under the same test as `snapshot_session` with `is_open`; only the
// queue's handles are copied, not the terminal's state.
RegistryResult<std::optional<TerminalEgress>> open_terminal_egress(SessionRegistry& registry, const SessionKey& key);

}  // namespace brellix::registry
