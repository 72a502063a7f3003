// The initial synchronisation burst a new link's peer receives: the servers
// this side reaches (except the peer), the local online users, the users
// learnt from other links, and the closing figures; on the accepting side
// with the ban list when the link settings say so. Built on the blocking
// pool from one consistent read of the registry and the remote-user table,
// then queued on the new session's outbound queue ahead of anything else.
// A change of the stored accounts or bans, or of the remote users, while it
// is built fails it with "initial-sync-revision-changed".
// The build is pure apart from the reads, on any thread; the wait for it
// (`await_initial_burst`) runs on the link's task.
#pragma once

#include <cstdint>
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/channel_links.h"
#include "links/codec/link_writers.h"
#include "links/codec/topology_messages.h"
#include "links/link_host.h"
#include "persistence/main_database.h"
#include "protocol/frame.h"
#include "registry/link_user_record.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "shares/share_store.h"

namespace brellix::links {

// A guild peer's user presented to the links as a user of this server, and
// the shared channels it joined (label, channel name), as the guild gives
// them.
struct PresentedGuildUser {
  std::string label;
  std::string client;
  std::uint32_t shared = 0;
  bool hidden = false;
  std::uint8_t speed = 0;
  std::uint8_t level = 1;
};
struct GuildPresentations {
  std::vector<PresentedGuildUser> users;
  std::vector<std::pair<std::string, std::string>> memberships;
};

struct BurstInputs {
  std::int32_t own_route = 0;
  std::uint64_t peer_generation = 0;
  std::uint64_t max_payload = 2048;
  std::uint64_t max_sessions = 0;
  LinkDialect dialect = LinkDialect::SlavaNap24;
  bool accepting_side = false;
  LinkSyncLimits limits;
  std::vector<TopologyEntry> servers;  // what this side reaches, peer excluded
  // This server as its own 8029 names it: the name its link login carries,
  // the name it is announced as (the server name when no alias is set) and
  // the flag byte.
  std::string server_name;
  std::string announced_name;
  std::uint8_t alias_flag = 0;
  // Where the closing figures' shared files and bytes are read; none: 0 and 0.
  std::shared_ptr<const shares::ShareStore> shares;
  std::optional<persistence::MainDatabase> database;
  std::optional<channels::ChannelContext> channels;  // none: no channel is announced
  GuildPresentations guild;  // told only to a peer running this product
};

// The link channel-name rule: 1 to 32 bytes, none of them NUL, LF or CR.
bool is_link_channel_name(std::string_view name);
// The ASCII-lower-cased keys of `names`; nothing at the first name that
// breaks the rule.
std::optional<std::set<std::string>> link_name_keys(const std::vector<std::string>& names);
// The channel keys of (channel, user) voice grants, or "inbound-channel-voice"
// at the first channel name that breaks the rule.
std::expected<std::set<std::string>, std::string> voice_grant_channel_keys(
    const std::vector<std::pair<std::string, std::string>>& grants);

// A pair of texts (a name and what qualifies it, as "name(qualifier)")
// keyed the way users compare names: the Unicode lower-case form of
// "a(b)". None when either text is not valid UTF-8.
std::optional<std::string> pair_name_key(std::string_view first, std::string_view second);
// Appends the key of each pair; a pair without a key adds nothing.
void append_pair_name_keys(const std::vector<std::pair<std::string, std::string>>& pairs,
                           std::vector<std::string>& keys);
// The pairs whose key is not yet in `known` (keyed like `pair_name_key`),
// in order; a pair without a key is left out.
template <typename Value>
std::vector<std::pair<std::string, std::string>> pairs_not_in(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::map<std::string, Value>& known) {
  std::vector<std::pair<std::string, std::string>> fresh;
  for (const auto& pair : pairs) {
    auto key = pair_name_key(pair.first, pair.second);
    if (key && !known.contains(*key)) fresh.push_back(pair);
  }
  return fresh;
}

// A user learnt over a link whose channel list names a channel; `kind` is
// its level (kinds 0 and 1 receive operator and voice frames).
struct ChannelSyncUser {
  std::uint64_t kind = 0;
  std::string nick;
};
// By channel name with ASCII letters lower-cased.
using ChannelMemberMap = std::map<std::string, std::vector<ChannelSyncUser>>;

// For a peer running this product (`same_product`), the presented guild
// users the burst announces, and their joins added to `members` under the
// channel's key (a name that breaks the channel-name rule is left out; a
// label the channel's list already holds is added once). For another peer:
// nothing, and `members` is unchanged.
std::vector<const PresentedGuildUser*> apply_guild_presentations(const GuildPresentations& guild, bool same_product,
                                                                 ChannelMemberMap& members);

// The frames the channel part of a burst takes: per channel its 8008, a 400
// per member and per added remote user, an 8010 per operator and an 8009 per
// voiced member. Nothing for a channel name breaking the rule or an overflow.
std::optional<std::uint64_t> count_channel_sync_frames(const std::vector<channels::LinkChannelEntry>& channels,
                                                       const ChannelMemberMap& members);

// The registered accounts a peer receives from the accepting side: the 8025
// marker and one 8026 per account (inner messages, before their 8003), and
// the bytes they take on the wire. Nothing when any account has no stored
// credential that opens, a record cannot be encoded, or the bytes exceed
// `byte_budget`: the accounts go as a whole or not at all.
struct RegisteredSync {
  protocol::Message marker;
  std::vector<protocol::Message> records;
  std::uint64_t bytes = 0;
};
std::optional<RegisteredSync> prepare_registered_sync(
    std::uint64_t byte_budget, const std::vector<persistence::LinkedAccountRow>& accounts,
    const persistence::ApplicationCipher& cipher, std::int32_t own_route, std::uint64_t max_payload,
    LinkDialect dialect, const std::map<std::array<std::uint8_t, 16>, std::int64_t>& balances);

// What the event line of a failed burst says: the failure's own id (a
// burst over its frame budget, a registered user without its account), that
// the snapshot was unavailable (any failed read of it; the read's id is not
// shown), or nothing (a failure while the frames are built: an encoding, an
// invalid channel name, the byte budget).
enum class BurstFailureLine : std::uint8_t { Own, Unavailable, None };

struct BurstFailure {
  std::string error_id;  // "initial-sync-unavailable", "initial-sync-frame-limit", ...
  BurstFailureLine line = BurstFailureLine::Own;
};

// The extension code of a user record that carries none.
inline constexpr std::uint8_t kNoExtensionCode = 255;

// The 8012 of a local online user, or nothing when its credential cannot be
// built (a registered user whose account row does not open). The extension
// fields carry `extension_code` (the user's login-consent state in a user
// sync record; kNoExtensionCode in the initial synchronisation).
std::optional<protocol::Message> encode_local_user_record(const registry::LinkUserRecord& user,
                                                          const persistence::LinkedAccountRow* row,
                                                          const persistence::ApplicationCipher* cipher,
                                                          std::int32_t own_route, LinkDialect dialect,
                                                          std::uint16_t type, std::uint8_t extension_code,
                                                          std::optional<std::array<std::uint8_t, 16>> ipv6 = std::nullopt);
// The 8012 of a user learnt over a link, its credential passed on as it came.
std::optional<protocol::Message> encode_remote_user_record(const registry::RemoteUserRecord& user,
                                                           LinkDialect dialect, std::uint16_t type);

// Blocking. The messages in sending order (wrapped types already inside
// their 8003 with the own route id).
using BuiltBurst = std::expected<std::vector<protocol::Message>, BurstFailure>;
BuiltBurst build_initial_burst(const BurstInputs& inputs, registry::SessionRegistry& registry,
                               registry::RemoteUserTable& remote_users);

// Users learnt over other links may come, go or change while a burst is
// built (the new peer's own burst arriving, a guild peer's users leaving
// with its session): `build` is run again from a fresh reading, after a
// short pause, as long as it fails with "initial-sync-revision-changed" and
// attempts are left. Any other answer, and the last one, is returned as
// it is. Blocking (the pauses too): on the blocking pool.
inline constexpr int kInitialBurstAttempts = 4;
BuiltBurst build_consistent_burst(const std::function<BuiltBurst()>& build, int attempts = kInitialBurstAttempts);

// Builds the burst on the blocking pool while watching the stop signal and
// the synchronisation's deadline; the first of the three ends the wait, the
// stop signal winning a tie. Nothing, with its event line written, when the
// stop came ("initial-sync-shutdown"), the deadline passed, the pool failed
// or the stop was raised by the time the burst arrived
// ("initial-sync-unavailable"), or the build failed (its own error id). A
// build still running when the wait ends runs to its end unheard.
runtime::Awaitable<std::optional<std::vector<protocol::Message>>> await_initial_burst(
    // kept alive by: the link supervisor, which owns the clock and the pool and outlives every link task
    runtime::Clock& clock, runtime::BlockingPool& pool, runtime::SteadyTime deadline,
    runtime::WatchReceiver<bool> stop, std::function<BuiltBurst()> build);

}  // namespace brellix::links
