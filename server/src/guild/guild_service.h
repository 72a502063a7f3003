// The one process-wide object of guild peering: the local guild identity and
// the names it reserves, the peer table (one entry per stored peer with its
// live session and connector state), the cluster lists, the presence of
// remote users and the request tables; the fan-out of encoded messages to
// the peers under their byte budgets; the reconciliation with the stored
// peers; and the task set of the connector and session tasks.
// Shared by reference counting; its tasks hold it weakly.
// Locks, in order: peer table (which also guards the session counters),
// identity, cluster, the registry's user-ownership lock, presence, then the
// session registry and the linked servers' user table; the reserved
// names, the announced memberships and each request table are leaves. No
// lock is held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "features/command/guild_query.h"
#include "features/peering/guild_service.h"
#include "guild/guild_command_side.h"
#include "guild/guild_link_relay.h"
#include "guild/guild_presence.h"
#include "guild/store/guild_peers.h"
#include "guild/wire/guild_wire.h"
#include "observability/recorders.h"
#include "persistence/main_database.h"
#include "registry/online_users.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"

namespace brellix::guild {

// The requests of one peer session both ways: this server's requests to the
// peer (id to the requester's result queue) and the peer's requests this
// server is answering (id to the cancel signal of the serving task).
class GuildRequestTable {
 public:
  struct Outbound {
    runtime::UnboundedSender<features::GuildQueryEvent> sink;
    std::uint8_t kind = 0;  // 0 search, 1 browse
  };
  struct State {
    std::unordered_map<std::uint32_t, Outbound> outbound;
    std::uint32_t last_id = 0;
    std::unordered_map<std::uint32_t, runtime::WatchSender<bool>> served;
  };
  runtime::PoisonableMutex<State> state;
};
inline constexpr std::size_t kMaxOpenRequests = 16;
// The next free id after the last one (4294967295 is followed by 1); none
// while 16 requests are open.
std::optional<std::uint32_t> allocate_request_id(GuildRequestTable::State& table, std::uint8_t kind,
                                                 runtime::UnboundedSender<features::GuildQueryEvent> sink);
bool release_request_id(GuildRequestTable::State& table, std::uint32_t id);

// One peer's sending side, copied out of the peer table.
using GuildPeerSender = features::GuildSessionSender;
// Charges the frame against `limit` and queues it; false (charge undone)
// when over the limit or the queue is closed.
bool queue_frame(const GuildPeerSender& sender, const protocol::SharedBytes& frame, std::uint64_t limit);

inline constexpr std::uint64_t kPeerByteLimit = 16'777'216;
inline constexpr std::uint64_t kPeerResultLimit = 15'728'640;

// The local guild identity that the server identity settings give: the
// server name, and the display name as abbreviation when it is a valid one
// (else none).
features::LocalGuildIdentity local_guild_identity_of(std::string server_name, std::string_view display_name);

struct GuildServiceConfig {
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
  std::shared_ptr<registry::SessionRegistry> registry;
  observability::OperationRecorder recorder;
  std::string server_name;
  std::string abbreviation;
  // Unix seconds; absent: the system clock.
  std::function<std::int64_t()> unix_now;
  // The table of users of linked servers, announced to the peers as users
  // of this server; none: no linked user is announced.
  std::shared_ptr<registry::RemoteUserTable> remote_users = nullptr;
  // The command side and the links, which the guild delivers and presents
  // its peers' users through.
  support::SharedHandle<GuildCommandSide> command_side;
};

class GuildService final : public features::GuildService, public std::enable_shared_from_this<GuildService> {
 public:
  static std::shared_ptr<GuildService> create(GuildServiceConfig config);
  ~GuildService() override;

  // features::GuildService
  features::GuildPeerTable& peer_table() override { return peers_; }
  features::RemoteUserLookup find_remote_user(std::string_view nick) override;
  features::PresenceAnswer presence_contains(std::string_view lower_nick) override;
  std::optional<features::RemoteGuildUser> resolve_remote_user(std::string_view nick) override;
  std::optional<features::RemoteGuildUser> present_remote_user(const features::RemoteGuildUser& user) override;
  std::optional<std::vector<features::RemoteGuildUser>> peer_users(std::string_view lower_server) override;
  features::PresenceFigures presence_figures(std::string_view lower_server) override;
  features::LocalGuildIdentity read_local_guild_identity() override;
  std::optional<protocol::SharedBytes> encode_guild_message(const features::GuildOutbound& message) override;
  void drop_peer_on_queue_overflow(std::string_view peer_key) override;
  std::optional<std::pair<std::string, std::string>> find_shared_channel(std::string_view channel) override;
  std::vector<features::GuildChannelMember> guild_channel_members(std::string_view channel) override;
  bool channel_relay_available() override;
  std::shared_ptr<const channels::ChannelContext> shared_channel_context() override;
  std::shared_ptr<registry::SessionRegistry> local_sessions() override;
  void send_to_chat_peers(const features::GuildChannelOutbound& message) override;
  void relay_channel_text_to_guild(bool emote, std::string_view sender, std::string_view payload) override;
  void wake_peer(std::string_view peer_key) override;
  std::optional<features::GuildClusterState> read_cluster_state() override;
  bool apply_stored_guild_peers(std::vector<GuildPeerWithKey> peers) override;
  std::vector<features::GuildRequest> open_peer_requests(
      const features::GuildAsk& ask, runtime::UnboundedSender<features::GuildQueryEvent> events) override;
  void close_peer_requests(const std::vector<features::GuildRequest>& requests) override;
  bool queue_served_result(const features::GuildServedRequest& request, std::string_view server,
                           const features::GuildServedResult& result) override;
  void finish_served_request(const features::GuildServedRequest& request,
                             const features::GuildServedEnd& end) override;
  std::shared_ptr<features::LinkedShareQueryService> share_queries() override;
  runtime::Clock& clock() override { return *config_.clock; }
  runtime::Awaitable<bool> present_peer_user_to_links(features::GuildPeerUserRef user, std::uint32_t address,
                                                      std::uint16_t port) override;

  // The command side and the links given at creation; none once the
  // service stopped and let go of them.
  std::shared_ptr<const GuildCommandParts> command_parts() const;
  std::shared_ptr<const features::BrokeringContext> brokering_context() const;
  std::shared_ptr<GuildLinkHub> link_hub() const;
  std::shared_ptr<GuildOfflineStore> offline_store() const;
  // The table given at creation; none: no linked user is announced.
  std::shared_ptr<registry::RemoteUserTable> remote_users() const { return config_.remote_users; }
  // Starts the task that hands the events below to the links' hub, over
  // `remote_users`; false when it runs already or the service stopped. The
  // guild's start task calls it first.
  bool start_link_relay();
  // Queues an event for the linked servers; false (dropped) while the relay
  // task does not run.
  bool queue_link_event(LinkRelayEvent event);
  // (lower-cased label, channel key) of every remote user's channel join
  // shown to the linked servers; a leaf lock.
  runtime::PoisonableMutex<std::set<std::pair<std::string, std::string>>>& link_presentations() {
    return link_presentations_;
  }

  // Replaces the local identity unless it is unchanged; the reserved names
  // follow. The bootstrap calls it on every publication of the settings.
  void set_local_guild_identity(std::string server_name, std::string abbreviation);
  void refresh_reserved_guild_names();
  // The reserved names (lower-cased); none when the lock is poisoned.
  std::optional<std::vector<std::string>> reserved_names();
  // What `match` answers for the reserved names, under their read lock;
  // nothing when it was poisoned.
  std::optional<bool> reserved_names_match(const std::function<bool(const std::vector<std::string>&)>& match);

  // Every live session offering the capability (255: any), in table order;
  // only `peer_key`'s when given.
  std::vector<GuildPeerSender> collect_peer_senders(std::uint8_t capability,
                                                    std::optional<std::string_view> peer_key = std::nullopt);
  // Encodes once and queues to each sender; an overflowing peer is closed.
  void send_to_peers(const std::vector<GuildPeerSender>& senders, const wire::GuildMessage& message);
  bool try_send_to_peer(const GuildPeerSender& sender, const wire::GuildMessage& message);
  // Stores a close command for the peer's live session.
  void close_peer_session(std::string_view peer_key, std::uint8_t code, std::string detail);

  // Reconciles the peer table with the stored rows; spawns a connector per
  // new peer. False when the table's lock is poisoned (nothing changed).
  bool reconcile(std::vector<GuildPeerWithKey> rows);
  // Loads the stored peers on the blocking pool; false when the load failed.
  runtime::Awaitable<bool> reload_peers();
  // The start task: load, reconcile, connectors.
  runtime::Awaitable<void> start();
  // Raises the stop signal and waits (at most `limit`) for every guild task.
  runtime::Awaitable<bool> stop(std::chrono::milliseconds limit);

  // Each peer with a live session, in table order: its host name, the
  // users it has here and their shared files (both absent when presence
  // cannot be read). Empty when the peer table cannot be read.
  struct PeerFigures {
    std::string server;
    std::optional<std::uint64_t> users;
    std::optional<std::uint64_t> files;
  };
  std::vector<PeerFigures> connected_peer_figures();

  // Announcements of local users.
  void refresh_user_on_peers(std::string_view nick);
  void withdraw_user_from_peers(std::string_view nick);
  // The same for a nick whose name key (`registry::name_key(nick)`) the
  // caller holds.
  void withdraw_user_from_peers(std::string_view nick, std::string_view name_key);
  // The 9010 of a local user; none for a nick or level the guild cannot carry.
  std::optional<wire::UserOnline> local_user_online(const registry::OnlineUserRecord& user);
  // The 9010 of a user of a linked server, by the same rules.
  std::optional<wire::UserOnline> linked_user_online(const registry::RemoteUserRecord& user, std::int64_t login_time);
  // The login time a user of a linked server is announced with (the table
  // keeps none): now when it has just arrived (`fresh`), else the one it was
  // first announced with, so that announcing it again updates the user at
  // the peers instead of replacing it (and dropping its channels).
  std::int64_t linked_login_time(std::string_view nick, bool fresh);
  void forget_linked_login(std::string_view nick);

  // Accessors for the guild's own tasks.
  GuildPresence& presence() { return presence_; }
  features::AnnouncedMemberships& announced_memberships() override { return announced_; }
  runtime::BlockingPool& pool() { return *config_.pool; }
  const persistence::MainDatabase& database() const { return config_.database; }
  const std::shared_ptr<registry::SessionRegistry>& registry() const { return config_.registry; }
  runtime::WatchReceiver<bool> stop_signal() const { return stop_.subscribe(); }
  // Sets the stop signal: the connectors, the cluster task and every peer
  // session, also those the client listener accepted, begin to end. `stop`
  // sets it too, then joins the service's own tasks.
  void signal_stop() { stop_.send(true); }
  std::int64_t unix_now() const;
  // Both session counters advanced under the peer-table lock.
  std::pair<std::uint64_t, std::uint64_t> next_session_numbers();
  bool cluster_ineligible();
  // The cluster lists; written only by the cluster evaluation.
  runtime::PoisonableSharedMutex<features::GuildClusterState>& cluster() { return cluster_; }
  void spawn(runtime::Awaitable<void> task);
  void record_link_event(observability::GuildLinkEventKind kind, std::string_view peer, std::string_view direction,
                         std::string_view description = {}, std::string_view by = {}, std::uint8_t code = 0);
  // Whether a lower-cased name is taken here (a local session holds it).
  bool local_name_taken(std::string_view lower_name);
  // Whether a user of a linked server holds the lower-cased name; an
  // unreadable table counts as taken.
  bool linked_name_taken(std::string_view lower_name);
  // The session registry's user-ownership lock, under which logins, links
  // and the guild give names out; empty without a registry, an error when
  // it is poisoned. Taken before the presence lock.
  using OwnershipGuard = registry::OrderedMutex<registry::NoData, registry::LockRank::Admission>::Guard;
  std::expected<std::optional<OwnershipGuard>, registry::Poisoned> lock_user_ownership();

 private:
  explicit GuildService(GuildServiceConfig config);

  GuildServiceConfig config_;
  features::GuildPeerTable peers_;
  std::uint64_t session_token_ = 0;       // guarded by the peer-table lock
  std::uint64_t session_generation_ = 0;  // guarded by the peer-table lock
  runtime::PoisonableSharedMutex<features::LocalGuildIdentity> identity_;
  runtime::PoisonableSharedMutex<std::vector<std::string>> reserved_;
  runtime::PoisonableSharedMutex<features::GuildClusterState> cluster_;
  features::AnnouncedMemberships announced_;
  GuildPresence presence_;
  runtime::WatchSender<bool> stop_;
  std::mutex link_mutex_;  // guards link_events_; a leaf, never held across a suspension
  std::optional<LinkRelaySender> link_events_;
  std::mutex linked_logins_mutex_;  // guards linked_logins_; a leaf
  std::unordered_map<std::string, std::int64_t> linked_logins_;  // by name key
  runtime::PoisonableMutex<std::set<std::pair<std::string, std::string>>> link_presentations_;
  // Guards tasks_. Recursive: a task spawned on this thread may start at
  // once, inside spawn(), and spawn tasks of its own before it first waits.
  std::recursive_mutex tasks_mutex_;
  std::unique_ptr<runtime::TaskSet> tasks_;
};

}  // namespace brellix::guild
