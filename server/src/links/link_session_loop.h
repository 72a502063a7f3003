// The state of one link session loop, shared by its reading and dispatch
// (link_session.cpp), its initial-phase intake and commit
// (link_session_initial.cpp) and its live handlers (link_session_live.cpp).
// Owned by the loop's own task; nothing here is shared with another thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_session.h"
#include "links/link_traffic.h"

namespace brellix::links::detail {

// How the loop goes on after one message: the forwarding plan carried out or
// dropped, or the link ends.
struct Step {
  std::optional<session::SessionCloseReason> end;
  bool forward = true;
};
inline Step carry_on() { return {}; }
inline Step withhold() { return {std::nullopt, false}; }
inline Step end_link() { return {session::close::PeerClosed, false}; }

struct CurrentMessage {
  protocol::Message message;
  bool wrapped = false;
  std::int32_t route_id = 0;
  std::vector<LinkDelivery> plan;
};

// (name, message) of the direct burst messages passed on at the commit.
using HeldForwards = std::vector<std::pair<std::string, protocol::Message>>;

// What the initial phase collects for the commit.
struct InitialCollections {
  std::vector<std::int32_t> new_route_ids;
  std::vector<std::string> new_server_names;
  std::vector<TopologyEntry> topology;
  std::optional<std::pair<std::int32_t, std::string>> pending_entry;
  std::string peer_alias;
  std::uint8_t peer_alias_flag = 0;
  bool peer_alias_set = false;
  std::optional<std::vector<BanEntryRecord>> bans;
  std::optional<std::vector<RegisteredAccountRecord>> registered;
  std::vector<LinkUserRecord> users;
  std::set<std::string> user_keys;  // lower-cased names
  std::vector<LinkPointBalance> balances;
  HeldForwards user_forwards;
  std::map<std::string, std::vector<std::string>> channel_members;  // by channel key
  std::vector<std::pair<std::string, std::string>> channel_names;   // (name, key)
  std::vector<LinkChannelDefinition> channel_definitions;
  HeldForwards channel_forwards;  // by channel name
  std::vector<std::pair<std::string, std::string>> operators;  // (channel, name)
  std::vector<std::pair<std::string, std::string>> voices;
};

enum class LinkPhase : std::uint8_t { Initial, Synchronised };

// What the steps of the initial phase's commit hand each other
// (link_session_initial.cpp).
struct CommitLocks;
struct ScreenedUsers;
struct StagedTopology;
struct CommitPublished;

class SessionLoop {
 public:
  SessionLoop(LinkSessionStart start, runtime::Clock& clock, LinkSyncLimits limits, std::string announced_name);

  // kept alive by: run_link_session, which owns the socket and this loop across the call
  runtime::Awaitable<session::SessionCloseReason> run(listener::Socket& socket);

  // Dispatch of one current message (in `current_`).
  runtime::Awaitable<Step> dispatch();

 private:
  friend struct SessionLoopAccess;

  // Reading.
  // kept alive by: run, whose caller owns the socket across the whole loop
  runtime::Awaitable<std::optional<session::SessionCloseReason>> next_message(listener::Socket& socket);
  runtime::Awaitable<Step> call_handler(LinkOriginKind kind, std::int32_t route_id, protocol::Message message);

  // Initial phase (link_session_initial.cpp).
  runtime::Awaitable<Step> initial_topology_entry();
  Step initial_alias(const ServerAlias& alias);
  Step ban_list_start();
  Step ban_row();
  Step registered_start();
  Step registered_row();
  // kept alive by: the loop, which owns the collections `forwards` points into
  runtime::Awaitable<bool> hold_forward(HeldForwards* forwards, std::string name);
  runtime::Awaitable<Step> initial_user();
  runtime::Awaitable<Step> initial_channel();
  Step initial_member();
  Step initial_channel_grant();
  runtime::Awaitable<Step> commit();
  // The commit's steps.
  runtime::Awaitable<ScreenedUsers> screen_initial_users();
  runtime::Awaitable<std::optional<SyncBatch>> collect_sync_batch(std::vector<LinkUserRecord> users);
  runtime::Awaitable<std::optional<StagedTopology>> stage_topology_broadcast(
      // kept alive by: commit, which owns the locks, the directory copy and the recorded servers and awaits this call
      CommitLocks& locks, const DirectoryLinks& links, const RecordedLinkServers& recorded);
  runtime::Awaitable<std::optional<SynchronizedLinkCommit>> hold_commit_sessions(
      // kept alive by: commit, which holds the table's lock, owns the outbox keys and the recorded servers and awaits this call
      LinkTable& held, const std::vector<PendingEventKey>& outbox_keys, const RecordedLinkServers& recorded);
  std::optional<CommitPublished> publish_commit(CommitLocks& locks, PendingTopologyTargets& targets,
                                                const DirectoryLinks& links, const RecordedLinkServers& recorded);
  runtime::Awaitable<Step> send_held_forwards();
  runtime::Awaitable<void> apply_point_balance(LinkPointBalance balance);

  // Live phase (link_session_live.cpp).
  runtime::Awaitable<Step> server_alias();
  runtime::Awaitable<Step> live_topology_entry();
  runtime::Awaitable<Step> remote_user(bool update);
  runtime::Awaitable<Step> remote_kick();
  runtime::Awaitable<Step> remote_departure(bool delinked);
  runtime::Awaitable<Step> live_channel();
  runtime::Awaitable<Step> channel_membership(bool join);
  runtime::Awaitable<Step> user_points();
  runtime::Awaitable<Step> error_notice();
  runtime::Awaitable<Step> server_figures();
  runtime::Awaitable<Step> routed_message();
  runtime::Awaitable<Step> link_reply(std::int32_t route_id, protocol::Message reply, bool direct);

  // Helpers.
  // Blocking-mode work: on the runtime's blocking pool, inline without one.
  template <typename Fn>
  runtime::Awaitable<std::optional<std::invoke_result_t<Fn&>>> blocking(Fn fn);
  runtime::Awaitable<void> write_alias(std::string server_name, std::string alias);
  // Takes out of the known route ids every id this link no longer reaches.
  runtime::Awaitable<void> forget_departed_routes(std::int32_t departed);
  bool is_known_route(std::int32_t route_id) const { return known_routes_.contains(route_id); }

 public:
  LinkSessionStart start_;
  LinkRuntime& runtime_;
  runtime::Clock& clock_;
  LinkSyncLimits limits_;
  std::string announced_name_;
  LinkPhase phase_ = LinkPhase::Initial;
  std::uint8_t initial_step_ = 0;
  std::set<std::int32_t> known_routes_;
  runtime::SteadyTime deadline_;
  std::uint64_t counted_messages_ = 0;
  std::uint64_t counted_bytes_ = 0;
  std::deque<protocol::Message> pending_;
  CurrentMessage current_;
  InitialCollections initial_;
};

template <typename Fn>
runtime::Awaitable<std::optional<std::invoke_result_t<Fn&>>> SessionLoop::blocking(Fn fn) {
  std::optional<std::invoke_result_t<Fn&>> outcome;
  if (runtime_.blocking_pool == nullptr) {
    outcome.emplace(fn());
  } else {
    auto answer = co_await runtime::run_blocking(*runtime_.blocking_pool, std::move(fn));
    if (answer) outcome.emplace(std::move(*answer));
  }
  co_return outcome;
}

// Event lines of the loop.
void write_sync_discarded(std::uint16_t type, std::string_view action);
void write_link_degraded(std::string_view what);
// "a.b.c.d" of an address as link records carry it (first octet in the low
// byte), or the IPv6 text when the record has one.
std::string user_address_text(const LinkUserRecord& record);
std::string lower_name(std::string_view name);
bool has_control_character(std::string_view text);
std::string format_link_endpoint(std::string_view host, std::uint16_t port);
std::string replace_control_characters(std::string text);
// An 8008 as either phase reads it: none without 6 fields or with a field 0
// that is no valid channel name.
std::optional<LinkChannelDefinition> read_channel_definition(const protocol::Message& message, LinkDialect dialect);

}  // namespace brellix::links::detail
