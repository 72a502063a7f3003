// Pictures of everybody online: the users announced to linked servers and
// guild peers, the muzzle states and the paged terminal list of the
// administration API, and the candidates of the minimum-share sweep. Each
// takes its data under the registry lock, releases it and completes the
// share counts through the share index afterwards.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

struct OnlineUserRecord {
  UserLevel level = 0;
  std::string nick;
  std::string client_info;
  std::uint64_t share_count = 0;
  std::uint64_t login_time = 0;
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};

// One per user (its standing terminal), sorted by nick byte-wise.
RegistryResult<std::vector<OnlineUserRecord>> snapshot_online_users(SessionRegistry& registry);
RegistryResult<std::optional<OnlineUserRecord>> snapshot_online_user(SessionRegistry& registry, std::string_view name);
RegistryResult<NameMap<bool>> muzzle_states_by_name(SessionRegistry& registry);

struct OnlineTerminalPage {
  std::vector<SessionSummary> rows;  // ascending terminal key text
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
  std::uint64_t version = 0;
};
RegistryResult<OnlineTerminalPage> page_online_terminals(SessionRegistry& registry,
                                                         const std::optional<std::string>& cursor,
                                                         std::uint16_t page_size,
                                                         const std::optional<std::string>& pattern);

// One page of the online users in user key order (then session id): the
// users whose first terminal in that order has a nick matching `pattern`,
// after the first `terminal_cap` terminals, starting after the terminal key
// text `after`. Only the page's terminals are copied and counted.
struct OnlineUserGroupPage {
  std::vector<SessionSummary> rows;  // every terminal of the page's users, key order
  NameMap<bool> muzzled;             // the page's user name keys: the standing terminal's flag
  std::uint64_t total = 0;           // users matching
  bool more = false;                 // users matching after the page
  std::uint64_t version = 0;
};
RegistryResult<OnlineUserGroupPage> page_online_users(SessionRegistry& registry, const std::optional<std::string>& after,
                                                      std::size_t limit, const std::optional<std::string>& pattern,
                                                      std::size_t terminal_cap);

struct MinShareCandidate {
  std::vector<SessionKey> keys;
  std::string nick;
  std::string client_info;
  SessionKey key;
  SessionKey lookup_key;
  std::uint64_t share_count = 0;
  PeerAddress peer_address;
  bool raw_text = false;
};
// Users at Leech or User level online longer than the grace period.
RegistryResult<std::vector<MinShareCandidate>> list_min_share_candidates(SessionRegistry& registry,
                                                                         std::uint64_t now_unix,
                                                                         std::uint64_t grace_seconds);

// A SessionId from any RFC 4122 text form: hyphenated, 32 hexadecimal
// digits, braced, or the URN form.
std::optional<SessionId> parse_session_id(std::string_view text);

}  // namespace brellix::registry
