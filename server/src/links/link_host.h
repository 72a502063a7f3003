// What a link session asks of link synchronisation while it applies what its
// peer sends: the local-state side (users, channels, bans, points, figures)
// and the server directory and topology side. Link synchronisation
// implements it once and installs it in the link runtime; the session loop
// is its only caller.
//
// Threads: shared by every link session at once; the implementation holds no
// state of its own beyond the stores it locks. The operations marked
// "blocking" are called on the blocking pool. The directory and topology
// operations are called with the locks the caller names held (route owners,
// server directory, link table, in that order) and never wait.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "links/codec/account_messages.h"
#include "links/codec/link_extension.h"
#include "links/codec/ban_messages.h"
#include "links/codec/link_writers.h"
#include "links/codec/topology_messages.h"
#include "links/codec/user_records.h"
#include "links/link_traffic.h"
#include "runtime/clock.h"
#include "runtime/select.h"

namespace brellix::links {

struct LinkRuntime;
struct DirectoryLink;
using DirectoryLinks = std::map<std::string, DirectoryLink, std::less<>>;

// The initial phase's budget and the link settings' three switches.
struct LinkSyncLimits {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  bool sync_bans = false;
  bool sync_registered = false;
  bool sync_blocks = false;
};
// 4096 + 4 x sessions (at most 65535; 0 counts as 1) messages, and that
// times (max_payload + 4) bytes, saturating.
LinkSyncLimits compute_link_sync_limits(std::uint64_t max_sessions, std::uint64_t max_payload);

// A point balance announced with a user; the credential copy is wiped when
// the record goes.
struct LinkPointBalance {
  std::string nick;
  WipedBytes credential;
  std::int64_t balance = 0;
  std::uint64_t level = 0;
};
std::optional<LinkPointBalance> point_balance_from_user_record(const LinkUserRecord& record);

// One 8008 channel definition as a link sends it.
struct LinkChannelDefinition {
  std::string name;
  std::string key;
  bool flag_one = false;
  std::string topic;
  std::optional<std::uint16_t> member_limit;
  std::uint8_t minimum_level = 1;
  std::uint8_t mode_bits = 0;
  // The channel's optional text (its anonymous label), sent by Brellix
  // peers only; Absent from the other dialects.
  ChannelExtensionRead extension = ChannelExtension::Absent;
};

// Where a joining user's home link is, and what the channel grants the user.
struct ChannelStanding {
  std::int32_t route_id = 0;
  std::uint64_t generation = 0;
  bool operator_flag = false;
  bool voice = false;
};

// The 8026 rows after their checks, hashing and sealing; opaque to the loop.
class PreparedAccountRows {
 public:
  virtual ~PreparedAccountRows() = default;
};

// A collected user whose name is already in use here: 0 by a local session,
// 1 by a user known from another link.
struct CollisionEntry {
  std::string name;
  std::uint8_t flag = 0;
  friend bool operator==(const CollisionEntry&, const CollisionEntry&) = default;
};
using CollisionEntries = std::vector<CollisionEntry>;
// The collisions of a batch's users, stamped with the session registry's and
// the remote-user table's revisions read when they were computed: a later
// comparison of both tells whether the preview still holds.
struct CollisionPreview {
  CollisionEntries entries;
  std::uint64_t session_revision = 0;
  std::uint64_t remote_revision = 0;
  friend bool operator==(const CollisionPreview&, const CollisionPreview&) = default;
};

// Everything a peer's initial synchronisation brought, applied at once.
struct SyncBatch {
  std::optional<std::vector<BanEntryRecord>> bans;
  std::shared_ptr<const PreparedAccountRows> registered;  // none: the rows are not taken
  std::vector<std::pair<std::string, std::vector<std::string>>> channel_members;  // by channel key
  std::vector<std::pair<std::string, std::string>> operators;                     // (channel, name)
  std::vector<std::pair<std::string, std::string>> voices;
  std::vector<LinkChannelDefinition> channels;
  std::string peer_announced_name;
  std::string peer_alias;
  std::uint8_t peer_alias_flag = 0;
  std::vector<TopologyEntry> topology;
  std::int32_t peer_route = 0;
  std::vector<LinkUserRecord> users;
  LinkDialect dialect = LinkDialect::SlavaNap24;
};

struct SyncApplied {
  CollisionEntries preview;  // the entries of the preview the commit worked with
  // The local terminals the batch removed, then the remote users it displaced.
  CollisionEntries presence;
};
struct SyncFailed {
  std::string error_id;
};
struct SyncStale {
  SyncBatch batch;  // handed back unchanged
};
using SyncApplyOutcome = std::variant<SyncApplied, SyncFailed, SyncStale>;

// A server the directory no longer holds.
struct RemovedServer {
  std::string hostname;
  std::optional<std::string> parent_hostname;
};
// Marks each lost server in the table and tells the operators, the servers
// behind first: `removed` holds the server a change is about first (no
// parent), then the servers that were reached through it. Called with the
// table lock held, after the change is committed and before its messages go.
void record_lost_servers(LinkTable& table, const std::vector<RemovedServer>& removed, const DepartureReason& reason);

struct RecordedLinkServers {
  std::vector<std::string> released;  // names whose own links the peer's entries replace
  std::vector<RemovedServer> removed;
};
struct AddedLinkServer {
  std::vector<RemovedServer> removed;
  std::optional<std::string> displaced;  // a directly linked server the entry replaces
};

// One topology message to distribute: its frame (for an 8011, made from
// `entry`), the route id it is about, and the route id of the server that
// sent it.
struct TopologyItem {
  TopologyEntry entry;  // an 8011's server; unused for 8004 and 8027
  protocol::Message frame;
  std::int32_t route_id = 0;
  std::int32_t sender_route = 0;
};
// What distributing a topology change prepared: deliveries to the
// synchronised sessions to push once the change is committed, and the
// pending targets of the sessions still synchronising (none once
// committed), which they receive once active.
struct PendingTopologyTargets {
  std::vector<LinkDelivery> deliveries;
  std::optional<std::vector<PendingTopologyTarget>> pending;
  // The sessions given pending entries and the change's items: once the
  // change is committed, recorded as those sessions' synchronisation events
  // (record_sync_events).
  std::vector<std::string> synchronizing;
  std::vector<TopologyItem> items;
};
// The topology items wrapped once each (encode_link_batch) and addressed to
// every Synchronized session not excluded; nothing when one item fails.
std::optional<PendingTopologyTargets> topology_deliveries(const LinkTable& table,
                                                          const std::vector<std::string>& excluded,
                                                          const std::vector<TopologyItem>& items);

// A committed change, recorded in the synchronisation-event map of each
// session it reached while synchronising: the events that session's
// activation names, in the order they were first recorded, the latest
// message of each route key. Called with the directory lock held.
void record_sync_events(TopologyOutbox& outbox, const PendingTopologyTargets& committed);

// A server that left the network behind a link.
struct RemoteDeparture {
  std::optional<std::string> text;
  std::optional<std::int32_t> notifying_route;
  std::string link_name;
  protocol::Message message;
  std::uint64_t generation = 0;
  std::int32_t departed_route = 0;
};

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  // Local state.
  virtual LinkSyncLimits link_sync_limits() = 0;
  // The covering ban, none, or an error id. Blocking.
  virtual std::expected<std::optional<BanEntryRecord>, std::string> find_link_ban(
      std::string_view nick, std::string_view address, std::int64_t now,
      const std::optional<std::vector<BanEntryRecord>>& bans) = 0;
  // Checks, hashes and seals collected 8026 rows; fails once `clock` reads
  // `deadline` (the link's initial-phase deadline: the hashing is part of
  // the peer's synchronisation). Blocking; run before any lock is taken.
  virtual std::expected<std::shared_ptr<const PreparedAccountRows>, std::string> prepare_account_rows(
      std::vector<RegisteredAccountRecord> rows, runtime::SteadyTime deadline, const runtime::Clock* clock) = 0;
  virtual std::expected<CollisionPreview, std::string> preview_user_collisions(
      const std::vector<LinkUserRecord>& users) = 0;
  // Blocking.
  virtual SyncApplyOutcome apply_previewed_sync_batch(const CollisionPreview& preview, std::uint64_t generation,
                                                      SyncBatch batch, runtime::SteadyTime deadline) = 0;
  // Empty when the preview is still current, else "local-session-lookup",
  // "inbound-sync-projection" or "collision-preview-stale".
  virtual std::expected<void, std::string> confirm_collision_preview(const CollisionPreview& preview) = 0;
  virtual void announce_users_gone(CollisionEntries presence) = 0;
  // A linked server killed a banned user. Blocking.
  virtual std::expected<void, std::string> kick_remote_user(std::string nick, std::int32_t route_id) = 0;
  // Blocking.
  virtual void apply_account_point_balance(LinkPointBalance balance) = 0;
  // An 8017's points. Blocking.
  virtual void update_user_point_balance(std::uint64_t generation, std::int32_t route_id, std::string nick,
                                         std::int64_t balance) = 0;
  virtual std::expected<void, std::string> record_link_stats(std::int32_t route_id, std::uint64_t generation,
                                                             ServerFigures figures) = 0;
  virtual std::expected<void, std::string> set_link_server_alias(std::int32_t route_id, std::uint64_t generation,
                                                                 std::string alias) = 0;
  virtual std::expected<std::optional<ChannelStanding>, std::string> apply_remote_channel_membership(
      std::int32_t route_id, std::uint64_t generation, std::string nick, std::string channel, bool joined) = 0;
  // Whether the definition is to be passed on.
  virtual std::expected<bool, std::string> install_linked_channel(std::uint64_t generation,
                                                                  LinkChannelDefinition definition) = 0;
  virtual std::expected<bool, std::string> is_linked_channel(std::uint64_t generation, std::string channel) = 0;
  virtual std::expected<bool, std::string> is_remote_user_of_link(std::uint64_t generation, std::string nick) = 0;
  // A displaced link session's users go.
  virtual void remove_link_users(std::uint64_t generation) = 0;

  // 0 applied and not to be passed on, 1 applied, 2 fatal for the link.
  virtual runtime::Awaitable<std::uint8_t> admit_remote_login(LinkUserRecord record,
                                                              std::shared_ptr<LinkRuntime> runtime,
                                                              std::uint64_t generation, std::int32_t own_route) = 0;
  // 0 done, any other fatal for the link.
  virtual runtime::Awaitable<std::uint8_t> handle_remote_departure(RemoteDeparture departure,
                                                                   std::shared_ptr<LinkRuntime> runtime) = 0;

  // The server directory, on the caller's copy of its links.
  // The alias of the link's own entry (when its route id is `route_id`) or of
  // the server behind it with that route id; false when there is none or
  // the entry belongs to another generation.
  virtual bool set_directory_alias(DirectoryLinks& links, std::string_view link_name, std::uint64_t generation,
                                   std::int32_t route_id, std::string_view alias, std::uint8_t alias_flag) = 0;
  virtual std::optional<RecordedLinkServers> record_link_servers(DirectoryLinks& links, std::string_view link_name,
                                                                 const std::vector<TopologyEntry>& entries) = 0;
  // Nothing when the directory refuses the entry.
  virtual std::optional<AddedLinkServer> add_link_server(DirectoryLinks& links, std::string_view link_name,
                                                         const TopologyEntry& entry) = 0;
  // 1 the route id is in use, 2 the server name is in use, other: neither.
  virtual std::uint8_t classify_link_server_conflict(const DirectoryLinks& links, std::string_view link_name,
                                                     const TopologyEntry& entry) = 0;
  virtual std::optional<std::string> directory_server_name(const DirectoryLinks& links, std::string_view link_name,
                                                           std::int32_t route_id) = 0;
  // The route id of `server_name` as this link's peer or behind it; nothing
  // when unknown. `link_known` tells whether the link has an entry at all.
  struct FoundLinkServer {
    std::optional<std::int32_t> route_id;
    bool link_known = false;
    std::string announced_name;
  };
  virtual FoundLinkServer find_link_server(const DirectoryLinks& links, std::string_view link_name,
                                           std::uint64_t generation, std::string_view server_name) = 0;

  // Topology distribution, with the table lock held.
  virtual std::optional<PendingTopologyTargets> prepare_topology_broadcast(const DirectoryLinks& links,
                                                                           LinkTable& table,
                                                                           std::vector<std::string> excluded,
                                                                           std::vector<TopologyItem> items) = 0;
  // True when the pending targets still hold; they are taken either way.
  virtual bool commit_pending_topology_targets(PendingTopologyTargets& targets, LinkTable& table) = 0;
  virtual bool add_link_servers_to_topology(LinkTopology& topology, std::string_view link_name,
                                            const std::vector<std::int32_t>& route_ids,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::string>& released) = 0;
};

}  // namespace brellix::links
