// The running server's link host, declared for the sources that define it:
// local_link_host.cpp (the users, channels, kills, figures and directory a
// link reports) and local_link_sync.cpp (a new link's sync batch, from the
// prepared account rows to the committed tables). For those sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/channel_links.h"
#include "channels/member_delivery.h"
#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/supervision/local_link_host.h"
#include "persistence/accounts/link_sync.h"
#include "points/point_repository.h"
#include "protocol/frame.h"
#include "registry/collision_batch.h"
#include "registry/remote_projection.h"
#include "registry/remote_users.h"
#include "registry/terminal.h"

namespace brellix::links::local_host {

std::string lower(std::string_view text);

persistence::LinkedBanRecord linked_ban_of(const BanEntryRecord& ban);

// Hashes kept between the attempts of peers whose lists could not be
// stored in one link's time: about 250 bytes each.
constexpr std::size_t kKeptAccountHashes = 65'536;

class LocalLinkHost final : public LinkHost {
 public:
  LocalLinkHost(LocalLinkHostInputs inputs, persistence::LinkedUserHashing hashing)
      : inputs_(std::move(inputs)), hashing_(hashing) {
    hashing_.kept = &kept_hashes_;
  }

  LinkSyncLimits link_sync_limits() override;

  std::expected<std::optional<BanEntryRecord>, std::string> find_link_ban(
      std::string_view nick, std::string_view address, std::int64_t now,
      const std::optional<std::vector<BanEntryRecord>>& bans) override;

  // The rows a peer lists are checked, hashed and sealed here, before any
  // lock; the apply merges them (nothing the list leaves out is removed).
  std::expected<std::shared_ptr<const PreparedAccountRows>, std::string> prepare_account_rows(
      std::vector<RegisteredAccountRecord> rows, runtime::SteadyTime deadline, const runtime::Clock* clock) override;

  std::expected<CollisionPreview, std::string> preview_user_collisions(
      const std::vector<LinkUserRecord>& users) override;

  std::expected<void, std::string> confirm_collision_preview(const CollisionPreview& preview) override;

  // The batch is staged before anything is visible: the local terminals of
  // colliding names are prepared for removal (the registry stays locked),
  // the remote-user table is copied and changed under its lock, the channel
  // changes are prepared on a copy; then the peer's bans and accounts are
  // stored, and only then is everything committed back to back. A failure
  // up to the store drops every prepared part and changes nothing.
  SyncApplyOutcome apply_previewed_sync_batch(const CollisionPreview& preview, std::uint64_t generation,
                                              SyncBatch batch, runtime::SteadyTime deadline) override;

 private:
  // The names, lower-cased and each once, of the local users the preview
  // found colliding.
  static std::vector<std::string> local_collision_names(const CollisionPreview& preview);

  // The batch lists members by channel; the projection keeps each user's
  // channels, in the order the channels came. Members the link does not
  // own (dropped by a collision or never announced) are left out.
  static std::vector<std::pair<std::string, std::vector<std::string>>> user_channel_lists(
      const SyncBatch& batch, const std::vector<std::string>& owned);

  // The peer's channel definitions, its users' memberships and its
  // operator and voice grants go into the live channels in one change,
  // prepared on a copy; the users it took from other links take their
  // member counts along.
  std::optional<channels::PreparedChannelState> prepare_channel_changes(std::uint64_t generation,
                                                                        const SyncBatch& batch,
                                                                        const registry::RemoteProjection& projection,
                                                                        const std::vector<std::string>& owned);

  // The servers the link reaches: its peer (keeping the host it was
  // reached by as its server name, as the activation recorded it) and
  // those behind it.
  static std::vector<std::pair<std::uint32_t, registry::LinkOwner>> link_servers_of(
      const SyncBatch& batch, const std::optional<registry::LinkOwnerView>& peer_owner, std::uint64_t generation);

  // The preview's remote collisions are exactly the users the copy
  // displaced, in order and by name key (the preview names the incoming
  // record, the copy its holder): anything else means the tables moved
  // under the preview.
  static bool displaced_as_previewed(const CollisionPreview& preview, const registry::RemoteProjection& projection);

  // The peer's bans and accounts, in one transaction bounded by the
  // link's deadline, with the transfer counters of the local users the
  // collision takes out: their terminals leave without a cleanup, which
  // would have stored them.
  bool store_peer_rows(const SyncBatch& batch, const registry::CollisionBatch* cleanup, runtime::SteadyTime deadline);

  // Parts first (users displaced, then users leaving channels), then joins;
  // `joined` gets each join for the user notices when there are any.
  std::vector<channels::MemberDelivery> membership_notices(const registry::LinkMembershipChanges& changes,
                                                           std::vector<std::pair<std::string, std::string>>& joined);

 public:
  void announce_users_gone(CollisionEntries) override {}

  // A linked server killed the name: its local terminals here are told by
  // which server and closed, and the remote user of that name goes. The
  // notices are made before the tables are touched.
  std::expected<void, std::string> kick_remote_user(std::string nick, std::int32_t route_id) override;

  void apply_account_point_balance(LinkPointBalance balance) override;

  void update_user_point_balance(std::uint64_t generation, std::int32_t route_id, std::string nick,
                                 std::int64_t balance) override;

  std::expected<void, std::string> record_link_stats(std::int32_t route_id, std::uint64_t generation,
                                                     ServerFigures figures) override;

  std::expected<void, std::string> set_link_server_alias(std::int32_t route_id, std::uint64_t generation,
                                                         std::string alias) override;

  std::expected<std::optional<ChannelStanding>, std::string> apply_remote_channel_membership(
      std::int32_t route_id, std::uint64_t generation, std::string nick, std::string channel, bool joined) override;

  // True when the definition made or changed a live channel: only then is it
  // passed on to the other links.
  std::expected<bool, std::string> install_linked_channel(std::uint64_t generation,
                                                          LinkChannelDefinition definition) override;
  std::expected<bool, std::string> is_linked_channel(std::uint64_t generation, std::string channel) override;
  std::expected<bool, std::string> is_remote_user_of_link(std::uint64_t generation, std::string nick) override;

  void remove_link_users(std::uint64_t generation) override;

  runtime::Awaitable<std::uint8_t> admit_remote_login(LinkUserRecord record, std::shared_ptr<LinkRuntime> runtime,
                                                      std::uint64_t generation, std::int32_t own_route) override;

  runtime::Awaitable<std::uint8_t> handle_remote_departure(RemoteDeparture departure,
                                                           std::shared_ptr<LinkRuntime> runtime) override;

  bool set_directory_alias(DirectoryLinks& links, std::string_view link_name, std::uint64_t generation,
                           std::int32_t route_id, std::string_view alias, std::uint8_t alias_flag) override;

  std::optional<RecordedLinkServers> record_link_servers(DirectoryLinks& links, std::string_view link_name,
                                                         const std::vector<TopologyEntry>& entries) override;

  std::optional<AddedLinkServer> add_link_server(DirectoryLinks& links, std::string_view link_name,
                                                 const TopologyEntry& entry) override;

  std::uint8_t classify_link_server_conflict(const DirectoryLinks& links, std::string_view,
                                             const TopologyEntry& entry) override;

  std::optional<std::string> directory_server_name(const DirectoryLinks& links, std::string_view link_name,
                                                   std::int32_t route_id) override;

  FoundLinkServer find_link_server(const DirectoryLinks& links, std::string_view link_name, std::uint64_t generation,
                                   std::string_view server_name) override;

  std::optional<PendingTopologyTargets> prepare_topology_broadcast(const DirectoryLinks&, LinkTable& table,
                                                                   std::vector<std::string> excluded,
                                                                   std::vector<TopologyItem> items) override;

  bool commit_pending_topology_targets(PendingTopologyTargets& targets, LinkTable& table) override;

  bool add_link_servers_to_topology(LinkTopology& topology, std::string_view link_name,
                                    const std::vector<std::int32_t>& route_ids, const std::vector<std::string>& names,
                                    const std::vector<std::string>&) override;

 private:
  static bool account_absent(points::PointErrorKind kind);

  // A balance a linked server announced for one of its users: stored on the
  // registered account here whose link credential is the one announced, so
  // a peer can only move the balance of an account it shares. Called on a
  // blocking worker.
  void store_linked_point_balance(std::string_view nick, std::string_view credential, std::int64_t balance);

  // The 406 or 407 lines the local members of `channel` get for `user`; a
  // join names the user's server (its alias, else its name) to the
  // channel's operators when the user is one. False when the lines could
  // not be built.
  bool add_presence_notices(std::vector<channels::MemberDelivery>& out, const registry::RemoteUserRecord& user,
                            std::string_view channel, bool joined, std::string_view server);
  // As above, looking the server up; a failure is logged and the lines are
  // left out.
  void add_presence_notices(std::vector<channels::MemberDelivery>& out, const registry::RemoteUserRecord& user,
                            std::string_view channel, bool joined);

  // The local terminals of a name a linked server killed, each with its
  // notice (text key 237 naming the killing server) when that server is
  // known here.
  struct KilledTerminal {
    registry::SessionSnapshot terminal;
    std::optional<protocol::SharedBytes> notice;
  };
  std::vector<KilledTerminal> prepare_kill_notices(std::string_view nick, std::int32_t route_id);
  // Each killed terminal still live is remembered as a recent client address
  // (below Moderator, IPv4) and closes once its notice is sent; one without a
  // notice, gone, or whose queue refuses it is closed at once.
  void close_killed_terminals(std::vector<KilledTerminal> killed);

  // A user of a linked server about to go: its parts from every channel it
  // is in, built while it is still known, and the channels its link's
  // member counts are lowered in once it is gone.
  struct LeavingUser {
    std::vector<channels::MemberDelivery> parts;
    std::vector<std::string> channels;
    std::uint64_t generation = 0;
  };
  LeavingUser leaving_user(std::string_view nick);

  // The live voice lists of the registered channels among `keys` go to the
  // store in one revision step; false when they could not.
  bool store_voice_lists(const std::set<std::string>& keys);

  static std::vector<channels::LinkChannelDefinition> channel_definitions_of(
      const std::vector<LinkChannelDefinition>& definitions);

  // The channel registry counts each link's members per channel: they keep
  // a channel alive with no local member and count in its member figures.
  // False when the registry refused (a poisoned lock, a bad name, a count
  // that was never raised).
  bool count_member(std::uint64_t generation, std::string_view channel, bool joined);
  bool uncount_member(std::uint64_t generation, const std::vector<std::string>& channels);
  // A user that moved to another link takes its counts along.
  bool move_member_counts(std::uint64_t from, std::uint64_t to, const std::vector<std::string>& channels);
  static void append(std::vector<channels::MemberDelivery>& out, std::vector<channels::MemberDelivery> more);
  static void deliver_presence_notices(std::vector<channels::MemberDelivery> deliveries);

  // The server a route leads to, as users of that route are shown.
  void own_route(const TopologyEntry& entry, std::uint64_t generation);

  std::int64_t unix_now() const;

  LocalLinkHostInputs inputs_;
  // Hashes of a peer's rows whose link ended before they were stored.
  persistence::LinkedHashCache kept_hashes_{kKeptAccountHashes};
  persistence::LinkedUserHashing hashing_;
};

}  // namespace brellix::links::local_host
