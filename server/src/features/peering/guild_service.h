// What the command effects ask of the guild service: the presence lookups
// of users that guild peers report, the local guild identity, the encoder
// of the guild messages these effects send, the closing of an overflowing
// peer, and the peer table itself (entries by server name under one mutex).
//
// The guild peering side implements `GuildService` and shares the peer
// table with it; a runtime without one takes every "no guild" path.
// Every call is short and synchronous. The peer table's mutex is held only
// for one pass over the table and never while a frame is queued; presence
// answers are read before the peer table is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "features/command/guild_query.h"
#include "guild/store/guild_names.h"
#include "guild/store/guild_peers.h"
#include "protocol/shared_bytes.h"
#include "registry/secret_bytes.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/wakeup.h"
#include "runtime/watch.h"

namespace brellix::guild {
class GuildRequestTable;
}  // namespace brellix::guild

namespace brellix::channels {
struct ChannelContext;
}

namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::features {

class LinkedShareQueryService;

// Capability numbers of the guild handshake.
enum class GuildCapability : std::uint8_t { Chat = 0, Im = 1, Browse = 2, Search = 3, Xfer = 4 };

// A user that a guild peer reports.
struct RemoteGuildUser {
  std::string peer;  // the peer's server name
  std::string nick;  // the nick as the guild knows it
  std::int64_t login_time = 0;
  std::uint8_t level = 1;
  std::uint64_t shared = 0;
  std::uint8_t link_speed = 0;
  std::string client;
  std::vector<std::string> channel_keys;
  bool hidden = false;
  friend bool operator==(const RemoteGuildUser&, const RemoteGuildUser&) = default;
};

// A guild peer's user as a member of a local channel's member list.
struct GuildChannelMember {
  std::string name;  // the name it is shown by here
  std::uint64_t shared = 0;
  std::uint8_t link_speed = 0;
  friend bool operator==(const GuildChannelMember&, const GuildChannelMember&) = default;
};

enum class PresenceAnswer : std::uint8_t { Absent, Present, Poisoned };

struct GuildLookupPoisoned {};
// Found, not found (nothing) or a poisoned lock.
using RemoteUserLookup = std::expected<std::optional<RemoteGuildUser>, GuildLookupPoisoned>;

struct LocalGuildIdentity {
  std::string server_name;
  std::string abbreviation;
};

// The guild messages these effects send, as filled here; the guild codec
// encodes them.
struct GuildPrivateMessage {  // 9030
  std::string server;
  std::string target;
  std::string sender;
  std::string text;
};
struct GuildUserRelay {  // 9080
  std::string server;
  std::string sender;
  std::uint16_t relayed_type = 0;
  std::string body;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
struct GuildTransferFailure {  // 9063, or 9065 with a code
  std::string server;
  std::string target;
  std::string nick;
  std::string filename;
  std::optional<std::uint8_t> code;
};
using GuildOutbound = std::variant<GuildPrivateMessage, GuildUserRelay, GuildTransferFailure>;

// What a shared channel's local members do, told to the peers offering chat
// under this server's name; the guild codec encodes it.
struct GuildMemberPresence {  // 9020, or 9021 when parted
  bool joined = true;
  std::string channel;
  std::string nick;
  std::uint32_t shared = 0;
  std::uint8_t link_speed = 0;
};
struct GuildMemberSpeech {  // 9022, or 9023 for an emote
  bool emote = false;
  std::string channel;
  std::string nick;
  std::string text;
};
struct GuildTopicChange {  // 9024
  std::string channel;
  std::string topic;
};
using GuildChannelOutbound = std::variant<GuildMemberPresence, GuildMemberSpeech, GuildTopicChange>;

// (lower-cased nick, channel key) of every local join told to the peers:
// only these are ever parted.
using AnnouncedMemberships = runtime::PoisonableMutex<std::set<std::pair<std::string, std::string>>>;

enum class GuildDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

// What a live session is told to close with: the wire reason code and a
// detail that stays local.
struct GuildCloseCommand {
  std::uint8_t code = 1;
  std::string detail;
};
using GuildCloseChannel = runtime::WatchSender<std::optional<GuildCloseCommand>>;

// The live session of a connected peer.
struct GuildPeerSession {
  std::vector<std::uint8_t> capabilities;
  runtime::UnboundedSender<protocol::SharedBytes> outbound;
  // Bytes queued and not yet taken by the peer's writer.
  std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t byte_limit = 0;
  GuildDirection direction = GuildDirection::Outbound;
  std::int64_t connected_since = 0;
  // The lower-cased name of the side that dialled (the duplicate tie-break).
  std::string initiator_key{};
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
  // The session's requests both ways (the guild module owns the type).
  std::shared_ptr<guild::GuildRequestTable> requests{};
  // Where the session's close commands go; absent only in tests.
  std::shared_ptr<GuildCloseChannel> close{};
};

// How and why a peer session ended.
struct GuildCloseRecord {
  std::string description;
  std::string by;  // "local", "remote" or "network"
  std::optional<std::int64_t> at;
  std::uint8_t code = 1;
  std::uint8_t kind = 255;
  std::uint8_t custom_code = 0;
  friend bool operator==(const GuildCloseRecord&, const GuildCloseRecord&) = default;
};

struct GuildPeerEntry {
  std::string server_name;
  std::optional<std::string> display;
  std::string abbreviation;
  std::string connect_host;
  // The shared key: wiped when the last holder lets it go.
  registry::SharedSecret key;
  std::uint16_t port = 0;
  bool enabled = true;
  bool auto_reconnect = true;
  std::optional<GuildPeerSession> session;
  bool connecting = false;  // an outbound attempt runs
  bool connect_now = false;
  bool attempted = false;  // dialled once since the last reset
  std::uint32_t failure_count = 0;
  // Wakes the peer's connector task (configuration, eligibility, session end).
  runtime::Wakeup wake;
  std::optional<std::int64_t> next_retry;
  std::optional<GuildCloseRecord> last_close;
  std::optional<std::string> last_error;
  // (sender nick, target nick as the guild knows it) to a counter.
  std::map<std::pair<std::string, std::string>, std::uint64_t> private_message_pairs;
  // The server names of the peer's own cluster as the peer reported them;
  // none until it has reported.
  std::optional<std::vector<std::string>> remote_cluster;
};

// The local cluster as last computed from the link topology.
struct GuildClusterState {
  std::vector<std::string> members;     // server names of the cluster
  std::vector<std::string> ineligible;  // cluster servers that cannot take part in guild peering
};

// One live peer session's sending side and the table of its requests both
// ways, copied out of the peer table.
struct GuildSessionSender {
  std::string peer_key;
  runtime::UnboundedSender<protocol::SharedBytes> outbound;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes;
  std::uint64_t byte_limit = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<guild::GuildRequestTable> requests;
};

// A search (9050, to every peer offering searching) or a browse (9040, to
// the browsed user's peer) that a local user asks of the guild.
struct GuildSearchAsk {
  std::string requester;
  std::uint32_t max_count = 0;
  std::string query;
};
struct GuildBrowseAsk {
  std::string requester;
  std::uint32_t max_count = 0;
  std::string peer;  // the peer's server name
  std::string target_nick;
};
using GuildAsk = std::variant<GuildSearchAsk, GuildBrowseAsk>;

// A peer's search or browse answered here: the session it came on, its id
// there and the server name its end goes out under.
struct GuildServedRequest {
  GuildSessionSender session;
  std::uint32_t request_id = 0;
  std::string server_name;
};
using GuildServedResult = std::variant<SearchRecord, BrowseRecord>;  // 9051, 9041
struct GuildServedSearchEnd {  // 9052
  std::uint8_t code = 0;
  std::uint32_t count = 0;
};
struct GuildServedBrowseEnd {  // 9042
  std::uint8_t code = 0;
  std::string nick;
  std::uint32_t value = 0;
};
using GuildServedEnd = std::variant<GuildServedSearchEnd, GuildServedBrowseEnd>;

// A user that one live session of a peer reports: the peer's key, the
// session's token and the nick as the peer sent it.
struct GuildPeerUserRef {
  std::string peer;
  std::uint64_t session_token = 0;
  std::string nick;
};

// Keyed by the peer's server name (byte order).
using GuildPeerTable = runtime::PoisonableMutex<std::map<std::string, GuildPeerEntry, std::less<>>>;

struct PresenceFigures {
  std::uint64_t users = 0;
  std::optional<std::uint64_t> total;  // absent when it could not be read
};

class GuildService {
 public:
  virtual ~GuildService() = default;

  virtual GuildPeerTable& peer_table() = 0;

  // The nick's entry when it names a user of a guild peer.
  virtual RemoteUserLookup find_remote_user(std::string_view nick) = 0;
  // Whether a guild peer reports a user of this lower-cased nick.
  virtual PresenceAnswer presence_contains(std::string_view lower_nick) = 0;
  // The full entry of a nick, or nothing (also for a poisoned lock).
  virtual std::optional<RemoteGuildUser> resolve_remote_user(std::string_view nick) = 0;
  // The entry as shown locally (its name may be renamed), or nothing.
  virtual std::optional<RemoteGuildUser> present_remote_user(const RemoteGuildUser& user) = 0;
  // The users that the presence table holds for one peer (lower-cased
  // server name); nothing when it cannot be read.
  virtual std::optional<std::vector<RemoteGuildUser>> peer_users(std::string_view lower_server) = 0;
  virtual PresenceFigures presence_figures(std::string_view lower_server) = 0;
  virtual LocalGuildIdentity read_local_guild_identity() = 0;
  // The encoded frame of a message (field limit and payload limit 65535),
  // or nothing when a field is invalid.
  virtual std::optional<protocol::SharedBytes> encode_guild_message(const GuildOutbound& message) = 0;
  // Tells a connected peer's session to close with "send-queue-overflow".
  virtual void drop_peer_on_queue_overflow(std::string_view server_name) = 0;
  // The key and display name of a channel shared with the guild.
  virtual std::optional<std::pair<std::string, std::string>> find_shared_channel(std::string_view channel) = 0;
  // The users of guild peers in a channel shared with the guild, as a local
  // member list shows them: hidden users and users without a name here are
  // left out. Empty without the channel context, for a channel that is not
  // shared, or when the presence table cannot be read.
  virtual std::vector<GuildChannelMember> guild_channel_members(std::string_view channel) = 0;
  // False while channel relay to the guild is unavailable.
  virtual bool channel_relay_available() = 0;
  // Relays a public message payload (channel, a space, the text; UTF-8) of
  // a local sender to the guild peers sharing that channel.
  virtual void relay_channel_text_to_guild(bool emote, std::string_view sender, std::string_view payload) = 0;
  // The channels as the guild shares them; none until attached (no channel
  // message then leaves or is shown).
  virtual std::shared_ptr<const channels::ChannelContext> shared_channel_context() = 0;
  // The local sessions; none in a runtime without them.
  virtual std::shared_ptr<registry::SessionRegistry> local_sessions() = 0;
  virtual AnnouncedMemberships& announced_memberships() = 0;
  // Encodes once and queues to every live session offering chat; an
  // overflowing peer is closed.
  virtual void send_to_chat_peers(const GuildChannelOutbound& message) = 0;
  // Opens the ask under a fresh id of each chosen session's request table
  // and sends it; the peers' answers go to `events`. A session with 16
  // requests open is passed over; a refused send frees the id and closes
  // the peer.
  virtual std::vector<GuildRequest> open_peer_requests(const GuildAsk& ask,
                                                       runtime::UnboundedSender<GuildQueryEvent> events) = 0;
  // Frees the ids still open on their (same) sessions and sends their 9043.
  virtual void close_peer_requests(const std::vector<GuildRequest>& requests) = 0;
  // A served request's result under `server`, charged against the peer's
  // result budget; false when it was dropped.
  virtual bool queue_served_result(const GuildServedRequest& request, std::string_view server,
                                   const GuildServedResult& result) = 0;
  // A served request's end, unless the peer withdrew it meanwhile; a
  // refused send closes the peer.
  virtual void finish_served_request(const GuildServedRequest& request, const GuildServedEnd& end) = 0;
  // The share-query backend that answers peers' requests; none until
  // attached.
  virtual std::shared_ptr<LinkedShareQueryService> share_queries() = 0;
  virtual runtime::Clock& clock() = 0;
  // Presents a peer's labelled user to the linked servers again, with the
  // given endpoint; false when the session no longer reports it, it has no
  // label, no links are attached or the links did not take it.
  virtual runtime::Awaitable<bool> present_peer_user_to_links(GuildPeerUserRef user, std::uint32_t address,
                                                              std::uint16_t port) = 0;
  // Wakes the task that waits on a peer's connect signal.
  virtual void wake_peer(std::string_view server_name) = 0;
  // A copy of the cluster state; none when its lock cannot be read. The
  // lock is held only to copy.
  virtual std::optional<GuildClusterState> read_cluster_state() = 0;
  // Takes every stored peer (reloaded after an administration change):
  // under the peer-table lock closes the sessions of removed peers
  // ("peer-removed"), of peers that became disabled ("peer-disabled") and of
  // peers whose port, connect host or key changed ("peer-changed"), replaces
  // each kept peer's configuration and adds and starts new peers. False
  // when the change could not be taken (a restart is then required).
  virtual bool apply_stored_guild_peers(std::vector<guild::GuildPeerWithKey> peers) = 0;
};

// 1 to 255 bytes of UTF-8 without control characters, DEL, space or double
// quote.
bool is_valid_guild_token(std::string_view bytes);
// The abbreviation rule lives with the guild peer store, which checks the
// abbreviations it records (guild/store/guild_names.h).
using guild::is_valid_abbreviation;

}  // namespace brellix::features
