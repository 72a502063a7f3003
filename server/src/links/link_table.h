// The link session table: which linked servers have a live link session, in
// which state, how to queue to each, which link attempts are pending, and the
// network topology that link supervision installs. Every task that sends over
// a link, admits a message from a link or changes a session's state does it
// here, under the table lock.
//
// Threads: the whole table sits behind `LinkTableCell`'s one asynchronous
// lock. Every operation below is synchronous, called with that lock held, and
// never waits; pushes go to unbounded queues. Lock order: route owners,
// server directory, this table, then a session's control record; nobody
// waits for the table lock while holding a control record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/peering/relay_jobs.h"
#include "links/codec/link_writers.h"
#include "links/codec/topology_messages.h"
#include "links/link_notices.h"
#include "protocol/frame.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

namespace brellix::links {

enum class LinkSessionState : std::uint8_t {
  Registered = 0,     // the login exchange is running
  LoggedIn = 1,       // text flag and dialect are recorded
  Synchronizing = 2,  // the initial synchronisation is running
  Synchronized = 3,   // live
  Retired = 4,        // a tombstone until the name registers again
};

// How a server's last link or attempt ended, as `failure_kinds` keeps it:
// the kinds of the failure events (0 unreachable, 1 refused, 2
// authentication failed), and these two for a link that ran.
inline constexpr std::uint8_t kLinkLost = 3;
inline constexpr std::uint8_t kLinkEndedHere = 5;

// Received messages are admitted in Synchronizing and Synchronized.
inline bool admits_messages(LinkSessionState state) {
  return state == LinkSessionState::Synchronizing || state == LinkSessionState::Synchronized;
}

// The text flag of a session whose peer's text mode is not known yet, and the
// answer of a route query without a usable link.
inline constexpr std::uint8_t kNoUsableLink = 2;

// The topology as the table reads it. Link supervision computes and replaces
// it whole; the table only removes servers and routes from it.
struct LinkTopology {
  std::set<std::string, std::less<>> direct_links;
  std::map<std::int32_t, std::string> routes;  // route id -> the direct link that reaches it
  std::map<std::string, std::int32_t, std::less<>> link_routes;
  std::map<std::string, std::int32_t, std::less<>> peer_routes;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> neighbours;
  std::map<std::string, std::set<std::int32_t>, std::less<>> server_routes;  // every route id reached through a server
  // The endpoint text ("host:port") recorded for a route behind a server.
  std::map<std::string, std::map<std::int32_t, std::string>, std::less<>> endpoints;
};

// Whether `name` is a neighbour any server announced.
bool is_announced_neighbour(const LinkTopology& topology, std::string_view name);
// True when `link_routes` gives `name` this route id or, failing that,
// `peer_routes` does.
bool route_is_own(const LinkTopology& topology, std::string_view name, std::int32_t route_id);
// Removes the server's routes, neighbour set, endpoints and own route entries.
void remove_server_from_topology(LinkTopology& topology, std::string_view name);
// The direct links to pass a relayed notice from `sender` on to: every other
// direct link; nothing when the sender is not one.
std::optional<std::vector<std::string>> plan_forwarding(const LinkTopology& topology, std::string_view sender);
// Whether an inbound peer's announced names fit: none is a direct link, or a
// neighbour announced by a server other than `name`.
bool accepts_announced_names(const LinkTopology& topology, std::string_view name,
                             const std::vector<std::string>& announced);

struct LinkReservation {
  std::vector<std::int32_t> announced_routes{};  // inbound only
  std::vector<std::string> announced_names{};    // inbound only
  std::uint64_t generation = 0;
  bool inbound = false;
  std::int32_t peer_route = 0;  // inbound only
  std::int32_t own_route = 0;   // inbound only
};

// Shared with the session's own tasks: they read the state here, never in the
// table. `hold` is the exclusive hold a caller takes before it changes the
// state of a session it does not run; `state` is readable without it.
struct LinkSessionControl {
  explicit LinkSessionControl(runtime::WatchSender<std::uint64_t> notifier);
  runtime::Semaphore hold;
  std::atomic<std::uint8_t> state{0};
  runtime::WatchSender<std::uint64_t> notifier;
  std::atomic<std::uint64_t> bumps{0};
};

using LinkOutboundSender = runtime::UnboundedSender<features::LinkOutboundMessage>;
using LinkOutboundReceiver = runtime::QueueReceiver<features::LinkOutboundMessage>;

// A topology message (8004, 8011 or 8027) a synchronising session is still
// to receive, keyed by the fact it carries (for an 8011 the announced
// server's route id): a later message of the same key takes the entry's
// place in the list. The entry that came first holds a clone of the
// session's outbound sender, which keeps the queue open until the entry is
// delivered or dropped.
struct PendingTopologyEntry {
  protocol::Message plain;
  protocol::Message wrapped;  // in its 8003 with the envelope route
  std::optional<LinkOutboundSender> sender;
  std::int32_t route_key = 0;
  std::int32_t envelope_route = 0;
};

// What one topology change leaves for one synchronising session: the
// session as it was when the change was prepared, and its entries (route
// keys unique).
struct PendingTopologyTarget {
  std::string name;
  std::uint64_t generation = 0;
  std::vector<PendingTopologyEntry> entries;
};

// One message of a topology change, as the pending targets take it.
struct PendingTopologyItem {
  std::int32_t route_key = 0;
  std::int32_t envelope_route = 0;
  protocol::Message message;
};

struct LinkSession {
  std::vector<PendingTopologyEntry> pending_topology{};  // delivered when the session becomes Synchronized
  std::deque<protocol::Message> held_messages{};  // wrapped broadcasts for a session on its way to
                                                  // Synchronized
  runtime::SteadyTime registered_at{};
  std::shared_ptr<LinkSessionControl> control;
  runtime::WatchReceiver<std::uint64_t> state_watch;        // the pattern of every subscription
  std::shared_ptr<std::atomic<std::uint8_t>> request_gate;  // a request goes only while it is zero
  // Set and cleared by the link's ping tasks; read by the lag listing.
  std::shared_ptr<runtime::PoisonableMutex<std::optional<runtime::SteadyTime>>> timing;
  std::uint64_t generation = 0;
  std::optional<LinkOutboundSender> outbound;
  std::uint8_t text_flag = kNoUsableLink;  // 0 CP932, 1 UTF-8, 2 not known yet
  LinkDialect dialect = LinkDialect::SlavaNap24;
  LinkSessionState state = LinkSessionState::Registered;

  // Sets the entry's state and the control record's copy; with `bump`, tells
  // the session's tasks.
  void set_state(LinkSessionState next, bool bump);
  runtime::WatchReceiver<std::uint64_t> subscribe_state() const { return state_watch; }
};

// Obtained (with `prepare_link_session`) before a caller changes the state of
// a session it does not run.
struct PreparedLinkSession {
  std::string name;
  runtime::SemaphorePermit hold;
  std::uint64_t generation = 0;
};

// How old a link session must be before requests (and searches) go over it.
inline constexpr std::chrono::seconds kLinkRequestQuietTime{60};

struct LinkTable {
  explicit LinkTable(runtime::Clock& clock, std::uint64_t max_wrapped_payload)
      : max_wrapped_payload(max_wrapped_payload), clock(&clock) {}

  LinkTopology topology;
  std::map<std::string, LinkReservation, std::less<>> reservations;
  std::map<std::string, LinkSession, std::less<>> sessions;
  std::map<std::string, std::uint8_t, std::less<>> failure_kinds;  // by ASCII-lower-cased name; kinds below
  // Servers that left the network, by ASCII-lower-cased name: 3 lost, 4 quit
  // or delinked by a peer, 5 withdrawn here. Written by `record_lost_servers`.
  std::map<std::string, std::uint8_t, std::less<>> lost_servers;
  std::uint64_t max_wrapped_payload = 0;
  runtime::Clock* clock;                             // stamps queued messages and registrations
  // kLinkRequestQuietTime; shorter only where a test over the built program
  // asks (entry/timer_overrides.h).
  std::chrono::seconds request_quiet_time = kLinkRequestQuietTime;
  std::shared_ptr<const LinkNoticeContext> notices;  // link events and relayed notices; none: not told

  LinkSession* find(std::string_view name);
  // The session with that generation; nothing when missing or replaced.
  LinkSession* find_current(std::string_view name, std::uint64_t generation);
  // What the cell keeps for readers that cannot take the lock at once:
  // whether any server is reached through a link.
  bool summary() const { return !topology.routes.empty(); }
};

// Reservations and registration checks.
bool is_link_name_available(const LinkTable& table, std::string_view name);
bool reserve_link_name(LinkTable& table, std::string_view name, std::uint64_t generation);
// Whether `register_inbound_reservation` would admit that peer now; changes
// nothing. The acceptor asks it before the password challenge, so that a
// peer refused anyway is not challenged, and admits only once the peer has
// proved itself: an attempt that has proved nothing holds no place.
bool inbound_link_admissible(const LinkTable& table, std::string_view name, std::int32_t peer_route,
                             const std::vector<std::int32_t>& announced_routes, std::int32_t own_route,
                             const std::vector<std::string>& announced_names);
// Reserves the name for an inbound peer; the outbound reservation of the name
// gives way when this side's route id is the smaller one (the cross-connect
// rule).
bool register_inbound_reservation(LinkTable& table, std::string_view name, std::uint64_t generation,
                                  std::int32_t peer_route, std::vector<std::int32_t> announced_routes,
                                  std::int32_t own_route, std::vector<std::string> announced_names);
void release_reservation(LinkTable& table, std::string_view name, std::uint64_t generation);

// Creates the session of a reserved attempt (Registered, text flag 2, a fresh
// outbound queue and control record) and drops the reservation. Nothing when
// a live entry of the name exists; a Retired one is replaced.
std::optional<LinkOutboundReceiver> register_link_session(LinkTable& table, std::string_view name,
                                                          std::uint64_t generation);

// Waits, holding the table lock, for the exclusive hold on the session's
// control record; nothing when the entry is missing or stale.
// kept alive by: the caller, which holds the table lock across this await
runtime::Awaitable<std::optional<PreparedLinkSession>> prepare_link_session(LinkTable& table, std::string name,
                                                                            std::uint64_t generation);

// Session flags and state advances.
bool set_link_text_flag(LinkTable& table, std::string_view name, std::uint64_t generation, std::uint8_t flag);
bool set_link_dialect(LinkTable& table, std::string_view name, std::uint64_t generation, LinkDialect dialect);
bool mark_session_logged_in(LinkTable& table, PreparedLinkSession prepared);
bool mark_session_synchronizing(LinkTable& table, PreparedLinkSession prepared);
bool retire_unsynchronized_session(LinkTable& table, std::string_view name, std::uint64_t generation);

// Queries and route removal.
// The session that carries the route, when it has the generation and is
// Synchronized; `name` gets the session's name.
const LinkSession* synchronized_session_of_route(const LinkTable& table, std::int32_t route_id,
                                                 std::uint64_t generation, const std::string** name = nullptr);
std::uint8_t query_route_link_flag(const LinkTable& table, std::int32_t route_id, std::uint64_t generation);
std::optional<std::int32_t> link_route_of_session(const LinkTable& table, std::string_view name,
                                                  std::uint64_t generation);

// The hand-over of a finished synchronisation, built by link supervision.
struct PendingEventKey {
  std::int32_t route_id = 0;
  std::uint16_t message_type = 0;
  protocol::SharedBytes payload;
};
struct SynchronizedLinkCommit {
  std::string name;
  runtime::SemaphorePermit hold;
  std::uint64_t generation = 0;
  LinkTopology topology;
  std::vector<std::string> released_reservations;
  std::vector<PreparedLinkSession> displaced;
  std::vector<PendingEventKey> pending_event_keys;
  std::vector<LinkOutboundSender> held_message_queues;
};

struct BroadcastTarget {
  std::uint64_t generation = 0;
  LinkOutboundSender queue;
};
struct PreparedBroadcast {
  std::vector<protocol::Message> messages;  // wrapped, in input order
  std::vector<BroadcastTarget> targets;
};

// The frames a commit sends to the other links, wrapped once with the own
// route id; nothing when one does not fit.
std::optional<PreparedBroadcast> prepare_synchronized_session(const LinkTable& table, std::int32_t own_route,
                                                              const std::vector<protocol::Message>& messages);
// Applies the commit; the displaced sessions' generations in order.
std::vector<std::uint64_t> commit_synchronized_session(LinkTable& table, SynchronizedLinkCommit commit);
// Retires every listed session, or none when one is missing, stale or Retired.
bool prepare_disconnect_sessions(LinkTable& table, std::vector<PreparedLinkSession> sessions);

// The targets of a topology change for the named sessions that are
// Synchronizing and have an outbound queue (others are skipped), each item
// an entry keyed by its route key. Nothing when an item that meets a target
// is not an 8004, 8011 or 8027, or does not fit its 8003; a change no
// session waits for never fails on its types.
std::optional<std::vector<PendingTopologyTarget>> prepare_pending_topology_targets(
    const LinkTable& table, const std::vector<std::string>& names, const std::vector<PendingTopologyItem>& items);
// Takes the targets (none are left in `targets` afterwards) and merges them
// into their sessions: an entry whose route key a session already holds
// replaces that entry's messages and envelope route in place, keeping its
// sender; any other is appended. False, changing nothing, when any target's
// session has gone, is another generation or is no longer Synchronizing;
// the change is then abandoned. Call under the same hold of the table lock
// as the preparation.
bool commit_pending_topology_targets(std::optional<std::vector<PendingTopologyTarget>>& targets, LinkTable& table);

// Topology changes waiting per target link, coalesced per route id. Lives in
// the server directory record; changed under the table lock.
struct OutboxSlot {
  std::optional<TopologyEntry> entry;  // absent for a removal
  protocol::Message frame;
  std::uint64_t sequence = 0;
  std::int32_t route_id = 0;
  std::int32_t event_tag = 0;
};
struct TopologyOutbox {
  TopologyOutbox();
  runtime::Semaphore wake;  // one permit at most: wakes one waiter, or the next wait
  std::uint64_t version = 0;
  std::map<std::string, std::map<std::int32_t, OutboxSlot>, std::less<>> targets;
  void signal();
};
bool broadcast_topology_entry(TopologyOutbox& outbox, const std::vector<std::string>& targets, std::int32_t event_tag,
                              const TopologyEntry& entry);
bool broadcast_topology_removal(TopologyOutbox& outbox, const std::vector<std::string>& targets, std::int32_t event_tag,
                                std::int32_t route_id, protocol::Message frame);

// A message pushed as a frame, stamped now; false when the queue was closed.
bool push_link_frame(LinkOutboundSender& queue, protocol::Message message, std::uint64_t generation,
                     runtime::SteadyTime now);

}  // namespace brellix::links
