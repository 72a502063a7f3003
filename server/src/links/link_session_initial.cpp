// The initial phase of a link session: the intake of the peer's initial
// synchronisation in its fixed order, and the commit at its closing 214.

#include <algorithm>
#include <ctime>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/registered_channel.h"
#include "features/command/level_names.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/link_session_loop.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_rows.h"
#include "protocol/channel_moderation.h"
#include "protocol/link_payloads.h"
#include "encoding/cp932.h"

namespace brellix::links::detail {

namespace {

constexpr LinkTextMode kCp932 = LinkTextMode::Cp932;

bool long_records(LinkDialect dialect) {
  return dialect == LinkDialect::SlavaNap24 || dialect == LinkDialect::Brellix;
}

bool same_ban_target(const BanEntryRecord& a, const BanEntryRecord& b) {
  return a.user_part == b.user_part && a.address_part == b.address_part;
}

template <typename Pairs>
bool contains_pair(const Pairs& pairs, const std::pair<std::string, std::string>& pair) {
  return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
}

}  // namespace

// The locks a commit holds from its preparation to its end. They travel with
// the commit job, so a loop dropped while the job runs leaves them with the
// job until it returns.
struct CommitLocks {
  RouteOwnersCell::Guard owners;
  std::optional<ServerDirectoryCell::Guard> directory;
  std::optional<LinkTableCell::Guard> table;
  std::optional<SynchronizedLinkCommit> commit;
  std::optional<PreparedBroadcast> broadcast;
};
struct CommitAttempt {
  SyncApplyOutcome outcome;
  CommitLocks locks;
};
// The collected users that passed the ban screening, and the kill and ban
// pairs of those that did not.
struct ScreenedUsers {
  std::vector<LinkUserRecord> users;
  std::vector<protocol::Message> kicks;
};
// The peer's servers prepared for the other links, and the outbox entries
// the link's pending topology must still hold at the commit.
struct StagedTopology {
  std::optional<PendingTopologyTargets> targets;
  std::vector<PendingEventKey> outbox_keys;
};
// What a published commit leaves to be done once its locks are released.
struct CommitPublished {
  std::vector<std::uint64_t> displaced;
  std::optional<PreparedBroadcast> sent;
};

runtime::Awaitable<Step> SessionLoop::initial_topology_entry() {
  Step step = end_link();
  auto entry = decode_topology_entry(current_.message, kCp932);
  if (entry) {
    auto endpoint = format_link_endpoint(entry->hostname, entry->port);
    bool fits = !entry->hostname.empty() && !has_control_character(endpoint) && initial_step_ == 0 &&
                known_routes_.contains(entry->parent_route_id) && !known_routes_.contains(entry->route_id);
    if (fits) {
      known_routes_.insert(entry->route_id);
      initial_.new_route_ids.push_back(entry->route_id);
      initial_.new_server_names.push_back(entry->hostname);
      initial_.pending_entry.emplace(entry->route_id, entry->hostname);
      initial_.topology.push_back(std::move(*entry));
      step = carry_on();
    }
  }
  co_return step;
}

// The alias is taken by a pending entry or, with none, by the peer itself.
Step SessionLoop::initial_alias(const ServerAlias& alias) {
  auto flag = static_cast<std::uint8_t>(alias.alias_flag ? 1 : 0);
  if (initial_.pending_entry) {
    auto [route_id, name] = std::move(*initial_.pending_entry);
    initial_.pending_entry.reset();
    if (lower_ascii_text(name) != lower_ascii_text(alias.server_name)) return end_link();
    auto found = std::find_if(initial_.topology.begin(), initial_.topology.end(),
                              [&](const TopologyEntry& e) { return e.route_id == route_id; });
    if (found == initial_.topology.end()) return end_link();
    found->alias = alias.alias;
    found->alias_flag = flag;
    return carry_on();
  }
  if (current_.route_id != start_.peer_route ||
      lower_ascii_text(alias.server_name) != lower_ascii_text(announced_name_))
    return end_link();
  initial_.peer_alias = alias.alias;
  initial_.peer_alias_flag = flag;
  initial_.peer_alias_set = true;
  return carry_on();
}

Step SessionLoop::ban_list_start() {
  if (initial_step_ != 0) return end_link();
  initial_step_ = 1;
  if (!start_.inbound) {
    write_sync_discarded(8023, "outbound-keep-own");
  } else {
    initial_.bans.emplace();
  }
  return carry_on();
}

Step SessionLoop::ban_row() {
  auto row = long_records(start_.dialect) ? decode_ban_entry(current_.message, kCp932)
                                          : decode_ban_entry_short(current_.message, kCp932);
  if (!row) {
    write_sync_discarded(8024, "dropped");
    return carry_on();
  }
  persistence::LinkBanTimes times{row->banned_at, row->expires_at, row->last_attempt, row->tries};
  if (!persistence::has_valid_sync_times(times)) {
    write_sync_discarded(8024, "invalid-row");
    return carry_on();
  }
  if (initial_step_ != 1) return end_link();
  if (initial_.bans && std::none_of(initial_.bans->begin(), initial_.bans->end(),
                                    [&](const BanEntryRecord& b) { return same_ban_target(b, *row); }))
    initial_.bans->push_back(std::move(*row));
  return carry_on();
}

Step SessionLoop::registered_start() {
  if (initial_step_ > 1) return end_link();
  initial_step_ = 2;
  if (!start_.inbound) {
    write_sync_discarded(8025, "outbound-keep-own");
  } else if (limits_.sync_registered) {
    initial_.registered.emplace();
  }
  return carry_on();
}

Step SessionLoop::registered_row() {
  auto row = long_records(start_.dialect) ? decode_registered_account(current_.message, kCp932, start_.dialect)
                                          : decode_registered_account_short(current_.message, kCp932, start_.dialect);
  if (!row) {
    write_sync_discarded(8026, "dropped");
    return carry_on();
  }
  if (initial_step_ != 2) return end_link();
  if (initial_.registered) initial_.registered->push_back(std::move(*row));
  return carry_on();
}

// A direct message kept for its onward broadcast at the commit; false when
// it cannot be wrapped. A wrapped one was passed on at its admission. The
// targets are chosen at the commit, not here: a link that became active
// meanwhile, or one still synchronising whose burst lacks these users, gets
// it too.
runtime::Awaitable<bool> SessionLoop::hold_forward(HeldForwards* forwards, std::string name) {
  bool held = true;
  if (!current_.wrapped) {
    auto table = co_await runtime_.table->lock();
    held = protocol::encode_8003_message(start_.own_route, current_.message, table->max_wrapped_payload).has_value();
    if (held) forwards->emplace_back(std::move(name), current_.message);
  }
  co_return held;
}

runtime::Awaitable<Step> SessionLoop::initial_user() {
  Step step = carry_on();
  auto record = decode_user_sync(current_.message, kCp932, start_.dialect);
  if (!record) {
    write_sync_discarded(8012, "dropped");
  } else if (record->route_id == start_.own_route) {
    write_sync_discarded(8012, "own-handle");
  } else {
    auto key = lower_name(record->nick);
    if (initial_step_ >= 4 || !known_routes_.contains(record->route_id) || initial_.user_keys.contains(key)) {
      step = end_link();
    } else {
      initial_step_ = 3;
      auto holding = hold_forward(&initial_.user_forwards, record->nick);
      if (!co_await std::move(holding)) step = end_link();
      if (!step.end) {
        if (auto balance = point_balance_from_user_record(*record)) initial_.balances.push_back(std::move(*balance));
        initial_.user_keys.insert(std::move(key));
        initial_.users.push_back(std::move(*record));
      }
    }
  }
  co_return step;
}

std::optional<LinkChannelDefinition> read_channel_definition(const protocol::Message& message, LinkDialect dialect) {
  auto fields = decode_link_fields(LinkTextMode::Cp932, message.payload.view());
  if (!fields || fields->size() < 6) return std::nullopt;
  auto key = channels::channel_key_from_name((*fields)[0]);
  if (!key) return std::nullopt;
  LinkChannelDefinition definition;
  definition.name = (*fields)[0];
  definition.key = std::move(*key);
  definition.flag_one = (*fields)[1] == "1";
  definition.topic = (*fields)[2];
  if (auto limit = try_parse_decimal_i64((*fields)[3]); limit && *limit >= 0 && *limit <= 65535)
    definition.member_limit = static_cast<std::uint16_t>(*limit);
  definition.minimum_level = features::parse_level_word((*fields)[4]).value_or(1);
  definition.mode_bits = static_cast<std::uint8_t>(try_parse_decimal_i64((*fields)[5]).value_or(0) & 0x0f);
  if (dialect == LinkDialect::Brellix) definition.extension = read_channel_extension(*fields, fields->size());
  return definition;
}

runtime::Awaitable<Step> SessionLoop::initial_channel() {
  Step step = carry_on();
  auto definition = read_channel_definition(current_.message, start_.dialect);
  if (!definition) {
    step = withhold();
  } else {
    initial_step_ = 4;
    if (initial_.channel_members.contains(definition->key)) {
      step = withhold();
    } else {
      initial_.channel_members.emplace(definition->key, std::vector<std::string>{});
      initial_.channel_names.emplace_back(definition->name, definition->key);
      auto holding = hold_forward(&initial_.channel_forwards, definition->name);
      if (!co_await std::move(holding)) step = end_link();
      initial_.channel_definitions.push_back(std::move(*definition));
    }
  }
  co_return step;
}

Step SessionLoop::initial_member() {
  auto fields = decode_link_fields(kCp932, current_.message.payload.view());
  if (!fields || fields->size() != 2 || (*fields)[0].empty() || (*fields)[1].empty()) return end_link();
  auto key = channels::channel_key_from_name((*fields)[1]);
  if (initial_step_ != 4 || !key) return end_link();
  auto members = initial_.channel_members.find(*key);
  if (members != initial_.channel_members.end()) {
    auto name = lower_name((*fields)[0]);
    if (std::none_of(members->second.begin(), members->second.end(),
                     [&](const std::string& m) { return lower_name(m) == name; }))
      members->second.push_back((*fields)[0]);
  }
  return carry_on();
}

Step SessionLoop::initial_channel_grant() {
  const bool voice = current_.message.message_type == 8009;
  if (voice == current_.wrapped) return carry_on();  // 8009 direct only, 8010 wrapped only
  auto state = voice ? protocol::parse_channel_voice(current_.message)
                     : protocol::parse_channel_public(current_.message);
  if (!state) return carry_on();
  auto granting = try_parse_decimal_i64(state->number.view());
  auto channel = encoding::decode_cp932(state->channel.view());
  auto name = encoding::decode_cp932(state->name.view());
  if (!granting || *granting <= 0 || *granting > 0x7fffffff || !channel || !name) return carry_on();
  auto key = channels::channel_key_from_name(*channel);
  if (!key || initial_step_ != 4 || !state->flag_a || !state->flag_b || *granting != current_.route_id)
    return carry_on();
  if (!voice && (channel->empty() || name->empty())) return carry_on();
  auto definition = std::find_if(initial_.channel_definitions.begin(), initial_.channel_definitions.end(),
                                 [&](const LinkChannelDefinition& d) { return d.key == *key; });
  if (definition == initial_.channel_definitions.end() || (definition->mode_bits & 4) == 0) return carry_on();
  const auto& members = initial_.channel_members[*key];
  auto lowered = lower_name(*name);
  if (std::none_of(members.begin(), members.end(), [&](const std::string& m) { return lower_name(m) == lowered; }))
    return carry_on();
  auto user = std::find_if(initial_.users.begin(), initial_.users.end(),
                           [&](const LinkUserRecord& u) { return lower_name(u.nick) == lowered; });
  if (user == initial_.users.end() || user->level >= 2) return carry_on();
  std::pair<std::string, std::string> pair{*channel, *name};
  if (voice) {
    if (!contains_pair(initial_.operators, pair) && !contains_pair(initial_.voices, pair))
      initial_.voices.push_back(std::move(pair));
  } else if (!contains_pair(initial_.operators, pair)) {
    std::erase(initial_.voices, pair);
    initial_.operators.push_back(std::move(pair));
  }
  return carry_on();
}

runtime::Awaitable<void> SessionLoop::apply_point_balance(LinkPointBalance balance) {
  auto host = runtime_.host;
  auto owned = host->is_remote_user_of_link(start_.generation, balance.nick);
  if (!owned) {
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-balance-owner-" + owned.error());
  } else if (*owned) {
    auto job = [host, balance = std::move(balance)]() mutable {
      host->apply_account_point_balance(std::move(balance));
      return true;
    };
    (void)co_await blocking(std::move(job));
  }
}

// Runs with the commit's route owners' lock still held (see
// `forward_wrapped_except_and_hold`).
runtime::Awaitable<Step> SessionLoop::send_held_forwards() {
  Step step = carry_on();
  auto host = runtime_.host;
  std::vector<const protocol::Message*> forwarded;
  for (const auto& [name, message] : initial_.user_forwards) {
    auto owned = host->is_remote_user_of_link(start_.generation, name);
    if (!owned) {
      step = end_link();
      break;
    }
    if (*owned) forwarded.push_back(&message);
  }
  for (const auto& [name, message] : initial_.channel_forwards) {
    if (step.end) break;
    auto stands = host->is_linked_channel(start_.generation, name);
    if (!stands) {
      step = end_link();
      break;
    }
    if (*stands) forwarded.push_back(&message);
  }
  if (!step.end && !forwarded.empty()) {
    auto table = co_await runtime_.table->lock();
    const auto now = clock_.now();
    for (const auto* message : forwarded) {
      auto plan = forward_wrapped_except_and_hold(*table, start_.own_route, *message, {start_.name}, start_.dialect,
                                                  limits_.sync_registered);
      if (!plan) {
        write_link_degraded("initial-sync-forward");
        continue;
      }
      push_link_deliveries(std::move(*plan), now);
    }
  }
  co_return step;
}

// Ban screening of the collected users, in one blocking job. A banned user
// is left out of the batch, with its forwards, memberships and grants.
runtime::Awaitable<ScreenedUsers> SessionLoop::screen_initial_users() {
  auto host = runtime_.host;
  std::vector<protocol::Message> kicks;
  const std::int64_t now_seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  std::vector<LinkUserRecord> users = std::move(initial_.users);
  std::set<std::string> banned;
  {
    using Lookup = std::expected<std::optional<BanEntryRecord>, std::string>;
    auto lookup = [host, users = std::move(users), bans = initial_.bans, now_seconds]() mutable {
      std::vector<Lookup> found;
      for (const auto& user : users) {
        if (user.level >= 2) {
          found.emplace_back(std::nullopt);
        } else {
          found.push_back(host->find_link_ban(user.nick, user_address_text(user), now_seconds, bans));
        }
      }
      return std::pair{std::move(users), std::move(found)};
    };
    auto screened = co_await blocking(std::move(lookup));
    std::optional<std::vector<Lookup>> found;
    if (screened) {
      users = std::move(screened->first);
      found = std::move(screened->second);
    }
    std::vector<LinkUserRecord> kept;
    for (std::size_t i = 0; i < users.size(); ++i) {
      const Lookup* result =
          found && i < found->size() ? &(*found)[i] : nullptr;
      if (result == nullptr || !*result) {
        if (users[i].level < 2) write_link_degraded("initial-remote-ban-lookup");
        kept.push_back(std::move(users[i]));
      } else if (!**result) {
        kept.push_back(std::move(users[i]));
      } else {
        auto pair = encode_ban_pair(users[i].nick, ***result, kCp932);
        if (!pair) {
          write_link_degraded("initial-remote-ban-encode");
        } else {
          kicks.push_back(std::move(pair->first));
          kicks.push_back(std::move(pair->second));
        }
        banned.insert(lower_name(users[i].nick));
      }
    }
    users = std::move(kept);
  }
  if (!banned.empty()) {
    auto is_banned = [&](const std::string& name) { return banned.contains(lower_name(name)); };
    std::erase_if(initial_.user_forwards, [&](const auto& f) { return is_banned(f.first); });
    for (auto& [key, members] : initial_.channel_members) std::erase_if(members, is_banned);
    std::erase_if(initial_.operators, [&](const auto& p) { return is_banned(p.second); });
    std::erase_if(initial_.voices, [&](const auto& p) { return is_banned(p.second); });
  }
  co_return ScreenedUsers{std::move(users), std::move(kicks)};
}

// The batch the host applies, from what the initial phase collected; none
// when the peer's account rows could not be prepared in the link's time.
runtime::Awaitable<std::optional<SyncBatch>> SessionLoop::collect_sync_batch(std::vector<LinkUserRecord> users) {
  auto host = runtime_.host;
  bool prepared_in_time = true;
  // The 8026 rows are checked, hashed and sealed before any lock is taken.
  SyncBatch batch;
  if (initial_.registered) {
    auto rows = std::move(*initial_.registered);
    auto prepare = [host, rows = std::move(rows), deadline = deadline_, clock = &clock_]() mutable {
      return host->prepare_account_rows(std::move(rows), deadline, clock);
    };
    auto prepared = co_await blocking(std::move(prepare));
    if (!prepared || !*prepared || clock_.now() >= deadline_) {
      prepared_in_time = false;
    } else {
      batch.registered = std::move(**prepared);
    }
  }
  batch.bans = std::move(initial_.bans);
  for (auto& [key, members] : initial_.channel_members) batch.channel_members.emplace_back(key, std::move(members));
  batch.operators = std::move(initial_.operators);
  batch.voices = std::move(initial_.voices);
  batch.channels = std::move(initial_.channel_definitions);
  batch.peer_announced_name = announced_name_;
  batch.peer_alias = initial_.peer_alias;
  batch.peer_alias_flag = initial_.peer_alias_flag;
  batch.topology = initial_.topology;
  batch.peer_route = start_.peer_route;
  batch.users = std::move(users);
  batch.dialect = start_.dialect;
  if (!prepared_in_time) co_return std::nullopt;
  co_return std::optional<SyncBatch>(std::move(batch));
}

// The peer's servers as topology frames for the other links, under the link
// table's lock; this link's outbox entries are taken out of the directory
// whether or not the frames could be prepared. None: the link ends.
runtime::Awaitable<std::optional<StagedTopology>> SessionLoop::stage_topology_broadcast(
    // kept alive by: commit, which owns the locks, the directory copy and the recorded servers and awaits this call
    CommitLocks& locks, const DirectoryLinks& links, const RecordedLinkServers& recorded) {
  auto host = runtime_.host;
  StagedTopology staged;
  bool ready = true;
  auto guard = co_await runtime_.table->lock();
  std::vector<TopologyItem> items;
  for (const auto& entry : initial_.topology) {
    auto frame = encode_topology_entry(entry, kCp932);
    if (!frame) break;
    items.push_back(TopologyItem{entry, std::move(*frame), entry.route_id, start_.peer_route});
  }
  if (items.size() != initial_.topology.size()) co_return std::nullopt;
  std::vector<std::string> excluded{start_.name};
  excluded.insert(excluded.end(), recorded.released.begin(), recorded.released.end());
  staged.targets = host->prepare_topology_broadcast(links, *guard, std::move(excluded), std::move(items));
  if (!staged.targets) ready = false;
  auto slots = (*locks.directory)->outbox.targets.extract(start_.name);
  if (!slots.empty()) {
    std::vector<const OutboxSlot*> ordered;
    for (const auto& [route, slot] : slots.mapped()) ordered.push_back(&slot);
    std::sort(ordered.begin(), ordered.end(),
              [](const OutboxSlot* a, const OutboxSlot* b) { return a->sequence < b->sequence; });
    for (const auto* slot : ordered)
      staged.outbox_keys.push_back(PendingEventKey{slot->route_id, slot->frame.message_type, slot->frame.payload});
  }
  if (!ready) co_return std::nullopt;
  co_return std::optional<StagedTopology>(std::move(staged));
}

// The commit of this session prepared under the held link table: the
// topology with the peer's servers, the pending entries it must still hold,
// and the holds of this session and of the links the peer's servers
// release. None: the session cannot be committed, and the link ends.
runtime::Awaitable<std::optional<SynchronizedLinkCommit>> SessionLoop::hold_commit_sessions(
    // kept alive by: commit, which holds the table's lock, owns the outbox keys and the recorded servers and awaits this call
    LinkTable& held, const std::vector<PendingEventKey>& outbox_keys, const RecordedLinkServers& recorded) {
  auto host = runtime_.host;
  auto* self = held.find_current(start_.name, start_.generation);
  SynchronizedLinkCommit prepared;
  prepared.name = start_.name;
  prepared.generation = start_.generation;
  prepared.topology = held.topology;
  bool ready = self != nullptr && self->state == LinkSessionState::Synchronizing && self->outbound &&
               host->add_link_servers_to_topology(prepared.topology, start_.name, initial_.new_route_ids,
                                                  initial_.new_server_names, recorded.released);
  if (ready) {
    for (const auto& key : outbox_keys) {
      bool matched = std::any_of(self->pending_topology.begin(), self->pending_topology.end(),
                                 [&](const PendingTopologyEntry& e) {
                                   return e.route_key == key.route_id && e.plain.message_type == key.message_type &&
                                          e.plain.payload.view() == key.payload.view();
                                 });
      if (!matched) ready = false;
    }
  }
  if (ready) {
    prepared.pending_event_keys = outbox_keys;
    for (std::size_t i = 0; i < self->held_messages.size(); ++i) prepared.held_message_queues.push_back(*self->outbound);
    auto preparing = prepare_link_session(held, start_.name, start_.generation);
    auto own = co_await std::move(preparing);
    if (!own) {
      ready = false;
    } else {
      prepared.hold = std::move(own->hold);
    }
  }
  if (ready) {
    std::vector<std::string> released;
    for (const auto& name : recorded.released)
      if (name != start_.name) released.push_back(name);
    std::sort(released.begin(), released.end());
    released.erase(std::unique(released.begin(), released.end()), released.end());
    prepared.released_reservations = released;
    for (const auto& name : released) {
      auto* other = held.find(name);
      if (other == nullptr || other->state == LinkSessionState::Retired) continue;
      auto preparing = prepare_link_session(held, name, other->generation);
      auto hold = co_await std::move(preparing);
      if (!hold) {
        ready = false;
        break;
      }
      prepared.displaced.push_back(std::move(*hold));
    }
  }
  if (!ready) co_return std::nullopt;
  co_return std::optional<SynchronizedLinkCommit>(std::move(prepared));
}

// The applied batch made visible under the commit's locks: the topology
// frames, the session's own commit, the directory, the lost servers, the
// servers reached through the peer and the route owners. None: the pending
// topology could not be committed, and the link ends.
std::optional<CommitPublished> SessionLoop::publish_commit(CommitLocks& locks, PendingTopologyTargets& targets,
                                                           const DirectoryLinks& links,
                                                           const RecordedLinkServers& recorded) {
  auto host = runtime_.host;
  CommitPublished published;
  LinkTable& held = **locks.table;
  if (!host->commit_pending_topology_targets(targets, held)) return std::nullopt;
  record_sync_events((*locks.directory)->outbox, targets);
  published.displaced = commit_synchronized_session(held, std::move(*locks.commit));
  locks.commit.reset();
  (*locks.directory)->links = links;
  runtime_.topology_changed.notify();
  record_lost_servers(held, recorded.removed, DepartureReason{DepartureKind::Displaced});
  for (const auto& entry : initial_.topology) {
    if (auto parent = host->directory_server_name(links, start_.name, entry.parent_route_id)) {
      LinkEvent event;
      event.kind = LinkEventKind::Through;
      event.hostname = entry.hostname;
      event.parent_hostname = *parent;
      record_link_event(held, std::move(event));
    }
  }
  for (auto route : initial_.new_route_ids) locks.owners->owners[route] = start_.generation;
  locks.owners->owners[start_.peer_route] = start_.generation;
  published.sent = std::move(locks.broadcast);
  locks.directory.reset();
  locks.table.reset();
  return published;
}

runtime::Awaitable<Step> SessionLoop::commit() {
  auto host = runtime_.host;
  auto figures_message = current_.message;
  Step step = carry_on();
  std::optional<CommitLocks> locks;
  std::optional<PendingTopologyTargets> targets;
  std::optional<RecordedLinkServers> recorded;
  DirectoryLinks links;
  CollisionPreview preview;
  SyncApplied applied;
  std::vector<PendingEventKey> outbox_keys;
  std::vector<std::uint64_t> displaced;
  std::optional<PreparedBroadcast> sent;
  bool committed = false;

  auto screening = screen_initial_users();
  auto screened = co_await std::move(screening);
  std::vector<protocol::Message> kicks = std::move(screened.kicks);
  auto collecting = collect_sync_batch(std::move(screened.users));
  auto collected = co_await std::move(collecting);
  SyncBatch batch;
  if (!collected) {
    step = end_link();
  } else {
    batch = std::move(*collected);
  }

  if (!step.end) {
    auto owners = co_await runtime_.route_owners->lock();
    auto directory = co_await runtime_.directory->lock();
    links = directory->links;
    locks.emplace(CommitLocks{std::move(owners), std::move(directory), std::nullopt, std::nullopt, std::nullopt});
    if (!host->set_directory_alias(links, start_.name, start_.generation, start_.peer_route, initial_.peer_alias,
                                   initial_.peer_alias_flag)) {
      step = end_link();
    } else {
      recorded = host->record_link_servers(links, start_.name, initial_.topology);
      if (!recorded) step = end_link();
    }
  }
  if (!step.end) {
    auto staging = stage_topology_broadcast(*locks, links, *recorded);
    auto staged = co_await std::move(staging);
    if (!staged) {
      step = end_link();
    } else {
      targets = std::move(staged->targets);
      outbox_keys = std::move(staged->outbox_keys);
    }
  }

  // Prepare, apply, and retry on a stale preview with fresh holds.
  while (!step.end && !committed) {
    auto previewed = host->preview_user_collisions(batch.users);
    if (!previewed) {
      step = end_link();
      break;
    }
    preview = std::move(*previewed);
    std::vector<protocol::Message> messages;
    for (const auto& entry : preview.entries) messages.push_back(protocol::Message{8014, protocol::SharedBytes::copy_of(entry.name)});
    messages.insert(messages.end(), kicks.begin(), kicks.end());

    locks->table.emplace(co_await runtime_.table->lock());
    LinkTable& held = **locks->table;
    auto holding = hold_commit_sessions(held, outbox_keys, *recorded);
    auto prepared = co_await std::move(holding);
    std::optional<PreparedBroadcast> broadcast;
    if (prepared) broadcast = prepare_synchronized_session(held, start_.own_route, messages);
    if (!prepared || !broadcast || clock_.now() >= deadline_) {
      step = end_link();
      break;
    }
    // The holds above took a while: a preview that no longer holds is
    // taken again before the batch is handed to the blocking pool.
    if (auto current = host->confirm_collision_preview(preview); !current) {
      if (current.error() != "collision-preview-stale") {
        step = end_link();
        break;
      }
      locks->table.reset();
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      continue;
    }
    locks->commit.emplace(std::move(*prepared));
    locks->broadcast = std::move(broadcast);

    // The commit job keeps every lock and hold until it returns.
    auto job = [host, preview, generation = start_.generation, batch = std::move(batch), deadline = deadline_,
                held_locks = std::move(*locks)]() mutable {
      auto outcome = host->apply_previewed_sync_batch(preview, generation, std::move(batch), deadline);
      return CommitAttempt{std::move(outcome), std::move(held_locks)};
    };
    locks.reset();
    auto attempt = co_await blocking(std::move(job));
    if (!attempt) {
      step = end_link();
      break;
    }
    locks.emplace(std::move(attempt->locks));
    if (auto* failed = std::get_if<SyncFailed>(&attempt->outcome)) {
      observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-commit-" +
                                      failed->error_id);
      step = end_link();
    } else if (auto* stale = std::get_if<SyncStale>(&attempt->outcome)) {
      batch = std::move(stale->batch);
      locks->broadcast.reset();
      locks->commit.reset();
      locks->table.reset();
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    } else {
      applied = std::move(std::get<SyncApplied>(attempt->outcome));
      if (applied.preview != preview.entries) {
        step = end_link();
      } else {
        committed = true;
      }
    }
  }

  if (committed) {
    if (auto published = publish_commit(*locks, *targets, links, *recorded)) {
      displaced = std::move(published->displaced);
      sent = std::move(published->sent);
    } else {
      step = end_link();
    }
  }
  if (committed && !step.end) {
    for (auto generation : displaced) host->remove_link_users(generation);
    push_link_deliveries(std::move(targets->deliveries), clock_.now());
    auto now = clock_.now();
    for (const auto& message : sent->messages)
      for (auto& target : sent->targets) push_link_frame(target.queue, message, target.generation, now);
    host->announce_users_gone(std::move(applied.presence));
    step = co_await send_held_forwards();
  }
  if (committed && !step.end) {
    for (auto& balance : initial_.balances) co_await apply_point_balance(std::move(balance));
    phase_ = LinkPhase::Synchronised;
    locks.reset();
    initial_ = InitialCollections{};
    current_.message = std::move(figures_message);
    step = co_await server_figures();
  }
  co_return step;
}

}  // namespace brellix::links::detail
