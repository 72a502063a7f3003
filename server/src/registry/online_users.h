// Pictures of everybody online: the users announced to linked servers and
// guild peers, the grouped users and pages of the administration API's
// online list, and the candidates of the minimum-share sweep. Each
// takes its data under the registry lock, releases it and completes the
// share counts through the share index afterwards.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/session_registry.h"
#include "protocol/text_payload.h"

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

// Whole-text match, letter case folded by the full Unicode lower-case
// mapping; "*" matches any run, "?" one character. The pattern is folded
// once, for matching many names.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern_utf8);
  bool matches(std::string_view text_utf8) const;

 private:
  std::u32string folded_;
};

// Every online user of one published snapshot, however many: the terminals
// in terminal key order (user key, then session id; a user's terminals side
// by side) and the first terminal of each user whose nick matches the
// pattern. The views point into `published`, which the value keeps alive.
struct OnlineUserGroups {
  struct Terminal {
    std::string_view user_key;
    const SessionSummary* summary = nullptr;
    std::uint64_t generation = 0;  // with the summary's session id, the terminal's session key
  };
  std::shared_ptr<const PublishedSummaries> published;
  std::vector<Terminal> terminals;
  std::vector<std::size_t> heads;  // indexes into `terminals`, ascending
  std::vector<std::size_t> ends;   // one past the last terminal of each head's user
  std::uint64_t version = 0;
};
RegistryResult<OnlineUserGroups> group_online_users(SessionRegistry& registry,
                                                    const std::optional<std::string>& pattern);

// Copies of the terminals of the users whose first terminals are `heads`
// (indexes into `groups.terminals`), user by user in that order, their
// share counts completed through the share index, with the users' muzzle
// states.
struct OnlineUserGroupPage {
  std::vector<SessionSummary> rows;  // every terminal of the page's users
  // Beside `rows`: the share count of each row's terminal; 0 where the
  // share index does not know it or there is none.
  std::vector<std::uint64_t> share_counts;
  NameMap<bool> muzzled;             // the page's user name keys: the standing terminal's flag
  std::uint64_t total = 0;           // users matching
  bool more = false;                 // users matching after the page
  std::uint64_t version = 0;
};
RegistryResult<OnlineUserGroupPage> take_online_users(SessionRegistry& registry, const OnlineUserGroups& groups,
                                                      std::span<const std::size_t> heads);

// One page of the online users in user key order (then session id): the
// matching users after the terminal key text `after`. Only the page's
// terminals are copied and counted.
RegistryResult<OnlineUserGroupPage> page_online_users(SessionRegistry& registry, const std::optional<std::string>& after,
                                                      std::size_t limit, const std::optional<std::string>& pattern);

// The share count of each listed user (one per head, in order): the share
// index's total over the user's terminals in `groups` when it answers, else
// 0. Reads the published keys only, not the registry.
RegistryResult<std::vector<std::uint64_t>> first_terminal_share_counts(SessionRegistry& registry,
                                                                       const OnlineUserGroups& groups);

// The client software and link speed of each named user's standing
// terminal, read under one registry lock; nothing for a name not online.
struct StandingTerminalFacts {
  std::string client_info;
  std::uint8_t link_speed = 0;
};
RegistryResult<std::vector<std::optional<StandingTerminalFacts>>> standing_terminal_facts(
    SessionRegistry& registry, std::span<const std::string_view> name_keys);

struct MinShareCandidate {
  std::vector<SessionKey> keys;
  std::string nick;
  std::string client_info;
  SessionKey key;
  SessionKey lookup_key;
  std::uint64_t share_count = 0;
  PeerAddress peer_address;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
// Users at Leech or User level online longer than the grace period.
RegistryResult<std::vector<MinShareCandidate>> list_min_share_candidates(SessionRegistry& registry,
                                                                         std::uint64_t now_unix,
                                                                         std::uint64_t grace_seconds);


}  // namespace brellix::registry
