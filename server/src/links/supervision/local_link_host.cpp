#include "links/supervision/local_link_host.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "channels/channel_attributes.h"
#include "channels/channel_links.h"
#include "channels/member_delivery.h"
#include "channels/registered_channel.h"
#include "features/command/command_runtime.h"
#include "features/command/multi_login.h"
#include "features/command/notice_frames.h"
#include "links/codec/ban_messages.h"
#include "links/codec/link_fields.h"
#include "links/codec/transport_utilities.h"
#include "links/link_runtime.h"
#include "links/link_service.h"
#include "links/link_traffic.h"
#include "links/supervision/link_burst.h"
#include "links/supervision/link_teardown.h"
#include "links/supervision/local_link_host_parts.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_lookup.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/link_sync.h"
#include "points/point_repository.h"
#include "protocol/frame.h"
#include "protocol/link_payloads.h"
#include "registry/collision_batch.h"
#include "registry/link_users.h"
#include "registry/login_auth.h"
#include "registry/remote_projection.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::links {
namespace {

std::string address_text(std::uint32_t ipv4) {
  return std::to_string(ipv4 & 0xff) + '.' + std::to_string((ipv4 >> 8) & 0xff) + '.' +
         std::to_string((ipv4 >> 16) & 0xff) + '.' + std::to_string(ipv4 >> 24);
}

BanEntryRecord ban_record_of(const persistence::LinkedBanRow& row) {
  BanEntryRecord record;
  if (row.username != "*") record.user_part = row.username;
  if (row.ip_address != "*") record.address_part = row.ip_address;
  record.admin = row.admin;
  record.banned_at = row.banned_at;
  record.expires_at = row.expires_at;
  record.last_attempt = row.last_attempt;
  record.using_value = row.using_value;
  record.tries = row.tries;
  record.reason = row.reason;
  return record;
}

const TopologyEntry* entry_of(const DirectoryLinks& links, std::string_view link, std::int32_t route) {
  auto found = links.find(link);
  if (found == links.end()) return nullptr;
  if (found->second.entry.route_id == route) return &found->second.entry;
  for (const auto& entry : found->second.behind)
    if (entry.route_id == route) return &entry;
  return nullptr;
}

// The servers behind `link` that hang below `route` (itself included), by
// their parent route ids.
std::vector<TopologyEntry> subtree_of(const DirectoryLink& link, std::int32_t route) {
  std::vector<TopologyEntry> taken;
  std::set<std::int32_t> routes{route};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : link.behind) {
      if (routes.contains(entry.route_id)) continue;
      if (entry.route_id == route || routes.contains(entry.parent_route_id)) {
        routes.insert(entry.route_id);
        grew = true;
      }
    }
  }
  for (const auto& entry : link.behind)
    if (routes.contains(entry.route_id)) taken.push_back(entry);
  return taken;
}

}  // namespace

namespace local_host {

std::string lower(std::string_view text) { return lower_ascii_text(text); }

persistence::LinkedBanRecord linked_ban_of(const BanEntryRecord& ban) {
  return persistence::LinkedBanRecord{ban.admin,      ban.using_value, ban.reason,       ban.user_part,
                                      ban.address_part, ban.banned_at, ban.expires_at, ban.last_attempt,
                                      ban.tries};
}

LinkSyncLimits LocalLinkHost::link_sync_limits() {
  auto limits = compute_link_sync_limits(inputs_.max_sessions, inputs_.max_payload);
  if (inputs_.link_settings) {
    const auto settings = inputs_.link_settings->borrow();
    limits.sync_bans = settings.sync_bans;
    limits.sync_registered = settings.sync_registered;
    limits.sync_blocks = settings.sync_blocks;
  }
  return limits;
}

std::expected<std::optional<BanEntryRecord>, std::string> LocalLinkHost::find_link_ban(
    std::string_view nick, std::string_view address, std::int64_t now,
    const std::optional<std::vector<BanEntryRecord>>& bans) {
  // The bans a link handed over with its burst are what this server's
  // list becomes: its users are screened against them, not the store.
  if (bans) {
    std::vector<persistence::LinkedBanRecord> listed;
    listed.reserve(bans->size());
    for (const auto& ban : *bans) listed.push_back(linked_ban_of(ban));
    auto found = persistence::find_active_ban_in_snapshot(listed, lower(nick), address,
                                                          static_cast<std::uint64_t>(std::max<std::int64_t>(0, now)));
    if (!found) return std::optional<BanEntryRecord>{};
    BanEntryRecord record;
    if (found->username && *found->username != "*") record.user_part = found->username;
    if (found->ip_address && *found->ip_address != "*") record.address_part = found->ip_address;
    record.admin = found->admin;
    record.banned_at = found->banned_at;
    record.expires_at = found->expires_at;
    record.last_attempt = found->last_attempt;
    record.using_value = found->using_value;
    record.tries = found->tries;
    record.reason = found->reason;
    return std::optional<BanEntryRecord>(std::move(record));
  }
  if (!inputs_.database) return std::optional<BanEntryRecord>{};
  // Every arriving user of a link is looked up: on a verified hot-path
  // connection with its statement kept, not a freshly opened one each.
  auto connection = persistence::lease_main_connection(*inputs_.database);
  if (!connection) return std::unexpected(std::string("inbound-ban-lookup"));
  auto found = persistence::find_active_ban(*connection, lower(nick), address,
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, now)));
  if (!found) {
    connection->discard();
    return std::unexpected(std::string("inbound-ban-lookup"));
  }
  if (!*found) return std::optional<BanEntryRecord>{};
  return std::optional<BanEntryRecord>(ban_record_of(**found));
}

std::expected<void, std::string> LocalLinkHost::kick_remote_user(std::string nick, std::int32_t route_id) {
  auto killed = prepare_kill_notices(nick, route_id);
  auto known = inputs_.remote_users->lookup_remote_user_with_channels(nick);
  if (!known) return std::unexpected(std::string("inbound-sync-projection"));
  std::optional<std::string> gone;
  std::vector<channels::MemberDelivery> parts;
  if (*known) {
    // A kill of a user that lives elsewhere than the kill's route is
    // carried out all the same: the killing server decides.
    const auto& record = (*known)->record;
    for (const auto& channel : (*known)->channels) {
      if (!add_presence_notices(parts, record, channel, false, {}))
        return std::unexpected(std::string("inbound-channel-notification"));
    }
    const auto removed = inputs_.remote_users->remove_owned_remote_user(nick, record.owning_link());
    if (removed == 2) return std::unexpected(std::string("inbound-sync-projection"));
    if (removed == 1) {
      if (!uncount_member(record.link_generation, (*known)->channels))
        return std::unexpected(std::string("inbound-channel-presence"));
      gone = record.nick;
    }
  }
  if (gone) {
    deliver_presence_notices(std::move(parts));
    if (inputs_.user_notices) inputs_.user_notices->user_gone(*gone);
  }
  close_killed_terminals(std::move(killed));
  return {};
}

void LocalLinkHost::apply_account_point_balance(LinkPointBalance balance) {
  store_linked_point_balance(balance.nick, balance.credential.view(), balance.balance);
}

void LocalLinkHost::update_user_point_balance(std::uint64_t generation, std::int32_t route_id, std::string nick,
                                              std::int64_t balance) {
  if (balance < 0) return;
  // A user online here keeps the balance on its own account.
  auto local = inputs_.registry->snapshot_session_by_name(registry::name_key(nick));
  if (!local) {
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-update-session");
    return;
  }
  if (*local) {
    if (const auto& account = (*local)->identity().account_id; account && inputs_.database) {
      auto stored = points::set_point_balance_if_changed(*inputs_.database, *account, balance);
      if (!stored && !account_absent(stored.error().kind))
        observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-update-balance");
    }
    return;
  }
  const registry::OwningLink owner{generation, static_cast<std::uint32_t>(route_id)};
  auto known = inputs_.remote_users->lookup_remote_user(nick);
  if (!known) {
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-update-remote");
    return;
  }
  if (!*known || !((*known)->owning_link() == owner)) return;
  (void)inputs_.remote_users->set_remote_user_points_balance(nick, owner, static_cast<std::uint64_t>(balance));
  // The account here that shares the user's link credential, if any,
  // takes the balance too.
  const registry::SharedSecret credential = (*known)->credential;
  if (credential) store_linked_point_balance((*known)->nick, credential->view(), balance);
}

std::expected<void, std::string> LocalLinkHost::record_link_stats(std::int32_t route_id, std::uint64_t generation,
                                                                  ServerFigures figures) {
  registry::LinkFiguresUpdate update;
  update.figure_a = figures.figures[0];
  update.figure_b = figures.figures[1];
  update.wide_figure = figures.figures[2];
  update.figure_c = figures.figures[3];
  if (figures.flag < 2) update.figures_flag = figures.flag == 1;
  auto applied = inputs_.remote_users->apply_route_figures(static_cast<std::uint32_t>(route_id), generation,
                                                           update, false);
  if (applied == 2) return std::unexpected(std::string("inbound-stats-projection"));
  return {};
}

std::expected<void, std::string> LocalLinkHost::set_link_server_alias(std::int32_t route_id, std::uint64_t generation,
                                                                      std::string alias) {
  (void)inputs_.remote_users->set_link_owner_alias(static_cast<std::uint32_t>(route_id), generation, alias);
  return {};
}

std::expected<std::optional<ChannelStanding>, std::string> LocalLinkHost::apply_remote_channel_membership(
    std::int32_t route_id, std::uint64_t generation, std::string nick, std::string channel, bool joined) {
  // The move is made under the registry's user-ownership lock, the one under
  // which channel speech is delivered and its links chosen; the notices go
  // out after it.
  std::optional<registry::AdmissionLockHandle::element_type::Guard> ownership;
  if (auto lock = inputs_.registry ? inputs_.registry->admission_lock() : nullptr) {
    auto guard = lock->lock();
    if (!guard) return std::unexpected(std::string("user-ownership-lock"));
    ownership.emplace(std::move(*guard));
  }
  auto known = inputs_.remote_users->lookup_remote_user_with_channels(nick);
  if (!known) return std::unexpected(std::string("inbound-sync-projection"));
  // A user some other link or home server owns is not this link's to move.
  if (*known && ((*known)->record.link_generation != generation ||
                 (*known)->record.route_id != static_cast<std::uint32_t>(route_id)))
    return std::unexpected(std::string("inbound-channel-owner-mismatch"));
  std::vector<channels::MemberDelivery> presence;
  if (*known) {
    const auto& record = (*known)->record;
    std::string server;
    if (joined) {
      // Operators of the channel are shown the user's server: its alias,
      // else its name.
      auto owner = inputs_.remote_users->lookup_link_owner(record.route_id);
      if (!owner || !*owner) return std::unexpected(std::string("inbound-server-alias"));
      server = (*owner)->alias.empty() ? (*owner)->server_name : (*owner)->alias;
    }
    // Only a change tells anybody: a part of a channel the user is not
    // in, or a join of one it is in, is built and dropped.
    const bool member = std::ranges::any_of(
        (*known)->channels, [&](const std::string& held) { return lower(held) == lower(channel); });
    if (joined != member && !add_presence_notices(presence, record, channel, joined, server))
      return std::unexpected(std::string("inbound-channel-notification"));
  }
  auto changed = inputs_.remote_users->set_remote_channel_membership(generation, nick, channel, joined);
  if (changed == 2) return std::unexpected(std::string("inbound-channel-owner-mismatch"));
  if (changed == 255) return std::unexpected(std::string("inbound-channel-membership"));
  if (changed != 0) return std::optional<ChannelStanding>{};
  std::optional<ChannelStanding> standing;
  if (joined && *known && (*known)->record.level == 1 && inputs_.channels) {
    // What this server's lists grant the user goes to its home server.
    auto granted = channels::query_channel_standing(*inputs_.channels, nick, channel);
    if (!granted) return std::unexpected(std::string("inbound-channel-membership"));
    if (granted->operator_flag || granted->voice)
      standing = ChannelStanding{static_cast<std::int32_t>((*known)->record.route_id), generation,
                                 granted->operator_flag, granted->voice};
  }
  if (!count_member(generation, channel, joined)) return std::unexpected(std::string("inbound-channel-presence"));
  ownership.reset();
  deliver_presence_notices(std::move(presence));
  if (inputs_.user_notices) inputs_.user_notices->membership_changed(joined, nick, channel);
  return standing;
}

std::expected<bool, std::string> LocalLinkHost::install_linked_channel(std::uint64_t generation,
                                                                       LinkChannelDefinition definition) {
  if (!channels::is_valid_channel_name(definition.name)) {
    return std::unexpected(std::string("inbound-channel-definition"));
  }
  if (!inputs_.channels) return true;
  channels::LinkedChannelDefinition linked;
  linked.min_level = definition.minimum_level;
  linked.name = std::move(definition.name);
  linked.topic = std::move(definition.topic);
  linked.modes = definition.mode_bits;
  linked.member_limit = definition.member_limit;
  linked.update_existing = true;
  if (const auto* label = std::get_if<std::string>(&definition.extension)) {
    linked.anonymous_label = std::optional<std::string>(*label);
  } else if (std::get<ChannelExtension>(definition.extension) == ChannelExtension::Declined) {
    linked.anonymous_label = std::optional<std::string>();
  }
  auto installed = channels::install_link_channel_definition(*inputs_.channels, generation, linked);
  if (!installed) return std::unexpected(std::string("inbound-channel-definition"));
  return *installed;
}

std::expected<bool, std::string> LocalLinkHost::is_linked_channel(std::uint64_t generation, std::string channel) {
  if (!channels::is_valid_channel_name(channel)) return std::unexpected(std::string("inbound-channel-definition"));
  if (!inputs_.channels) return false;
  auto defined = channels::is_channel_defined_by_link(*inputs_.channels, generation, lower(channel));
  if (!defined) return std::unexpected(std::string("inbound-channel-definition"));
  return *defined;
}

std::expected<bool, std::string> LocalLinkHost::is_remote_user_of_link(std::uint64_t generation, std::string nick) {
  auto known = inputs_.remote_users->lookup_remote_user(nick);
  if (!known) return std::unexpected(std::string("inbound-sync-projection"));
  return *known && (*known)->link_generation == generation;
}

void LocalLinkHost::remove_link_users(std::uint64_t generation) {
  std::vector<channels::MemberDelivery> parts;
  if (inputs_.channels) {
    if (auto users = inputs_.remote_users->list_remote_users_of_generation(generation)) {
      for (const auto& user : *users) append(parts, leaving_user(user.nick).parts);
    } else {
      observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED disconnect-snapshot");
    }
  }
  forget_link_users(*inputs_.remote_users, generation, inputs_.user_notices.get());
  if (inputs_.channels && !channels::forget_link_channel_presence(*inputs_.channels, generation)) {
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED disconnect-channel-count");
    return;
  }
  deliver_presence_notices(std::move(parts));
}

runtime::Awaitable<std::uint8_t> LocalLinkHost::admit_remote_login(LinkUserRecord record,
                                                                   std::shared_ptr<LinkRuntime> runtime,
                                                                   std::uint64_t generation, std::int32_t own_route) {
  std::uint8_t answer = 1;
  const std::string key = lower(record.nick);
  if (record.route_id == own_route) co_return 0;
  // A user already known with this home server is the same user: it is
  // updated in place (a changed balance, consent or speed is sent as a
  // fresh record) or moves to this link, keeping its channels and the
  // modes this server keeps for it.
  {
    auto known = inputs_.remote_users->lookup_remote_user(record.nick);
    if (!known) co_return 2;
    auto moved = inputs_.remote_users->refresh_remote_user(remote_record_of(record, generation));
    if (!moved) co_return 2;
    if (moved->applied) {
      if (!move_member_counts(moved->previous_generation, generation, moved->channels))
        observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED inbound-channel-presence");
      if (inputs_.user_notices) {
        auto after = inputs_.remote_users->lookup_remote_user(record.nick);
        if (after && *after) {
          if (*known && moved->previous_generation == generation) {
            inputs_.user_notices->user_changed(**known, **after);
          } else {
            inputs_.user_notices->user_arrived(**after);
          }
        }
      }
      co_return 1;
    }
  }
  // A local ban covers users below Moderator: the user is killed across
  // the network instead of admitted, and the ban goes with the kill.
  if (record.level < 2 && inputs_.database && runtime && runtime->blocking_pool) {
    auto lookup = [this, nick = record.nick, address = address_text(record.ipv4)] {
      return find_link_ban(nick, address, unix_now(), std::nullopt);
    };
    auto found = co_await runtime::run_blocking(*runtime->blocking_pool, std::move(lookup));
    if (!found || !*found) {
      observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED remote-ban-lookup");
    } else if (**found) {
      auto pair = encode_ban_pair(record.nick, ***found, LinkTextMode::Cp932);
      if (!pair) {
        observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED remote-ban-encode");
        co_return 0;
      }
      auto kill = broadcast_local_message(runtime, std::move(pair->first));
      auto killed = co_await std::move(kill);
      auto ban = broadcast_local_message(runtime, std::move(pair->second));
      auto sent = co_await std::move(ban);
      if (!killed || !sent) observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED remote-ban-broadcast");
      co_return 0;
    }
  }
  auto presence = registry::name_presence_with_version(*inputs_.registry, {key});
  if (presence && !presence->codes.empty() && presence->codes[0] != 0) {
    // Both sides of the collision go, as in a burst: the local terminals
    // of the name here, and the newcomer on every link. The announcement
    // is not passed on, or a server behind this one would keep a user the
    // kill has already gone past. A terminal still closing keeps its name
    // for now: then only the newcomer goes.
    std::optional<std::filesystem::path> path;
    if (inputs_.database) path = inputs_.database->path;
    if (auto prepared = registry::prepare_collision_batch(*inputs_.registry, {key}, path))
      registry::release_collision_batch(std::move(*prepared));
    if (runtime) {
      auto kill = broadcast_local_message(runtime, protocol::Message{8014, protocol::SharedBytes::copy_of(record.nick)});
      (void)co_await std::move(kill);
    }
    co_return 0;
  }
  // Any other holder of the name lives on another server and gives way.
  auto arrived = remote_record_of(record, generation);
  std::optional<registry::RemoteUserRecord> told;
  if (inputs_.user_notices) told = arrived;
  auto registered = inputs_.remote_users->register_remote_user(std::move(arrived));
  if (!registered) co_return 2;
  if (told && registered->added) {
    inputs_.user_notices->user_arrived(*told);
  } else if (registered->evicted) {
    // The name was another link's: its holder goes and the newcomer is
    // not stored.
    std::vector<channels::MemberDelivery> parts;
    for (const auto& channel : registered->evicted->channels)
      add_presence_notices(parts, registered->evicted->record, channel, false);
    if (!uncount_member(registered->evicted->record.link_generation, registered->evicted->channels))
      observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED inbound-channel-presence");
    deliver_presence_notices(std::move(parts));
    if (told) inputs_.user_notices->user_gone(registered->evicted->record.nick);
  }
  co_return answer;
}

runtime::Awaitable<std::uint8_t> LocalLinkHost::handle_remote_departure(RemoteDeparture departure,
                                                                        std::shared_ptr<LinkRuntime> runtime) {
  std::vector<TopologyEntry> gone;
  std::uint8_t answer = 0;
  bool peer_itself = false;
  DepartureReason reason{DepartureKind::RemoteQuit};
  {
    auto owners = co_await runtime->route_owners->lock();
    auto directory = co_await runtime->directory->lock();
    auto link = directory->links.find(departure.link_name);
    // A departure named for another generation of the link changes nothing.
    const bool current = link != directory->links.end() && link->second.generation == departure.generation;
    // An 8004 is a quit whatever reason text came with it; an 8027 is a
    // delink on request.
    const auto type = departure.message.message_type;
    const bool delinked = type == 8027 || (type != 8004 && departure.text.has_value());
    if (current && delinked) {
      // 8027: the actor is the text unless it is blank or unreadable, else
      // the text the route's own topology entry carries after its route id.
      reason = DepartureReason{DepartureKind::RemoteDelink, departure.text.value_or(std::string())};
      if (support::trim_white_space(reason.actor).empty()) {
        const auto* entry = entry_of(directory->links, departure.link_name, departure.departed_route);
        reason.actor = entry != nullptr ? entry->second_text : std::string();
      }
    }
    // The peer's own delink: the link goes with everything behind it.
    peer_itself = current && departure.departed_route == link->second.entry.route_id;
    if (current && !peer_itself) {
      // The change is worked out on copies of the link's directory entry
      // and of the table's topology, and written back only once the other
      // links' messages are prepared and the synchronising ones' pending
      // entries committed: a change that cannot be passed on changes
      // nothing, and the link ends.
      gone = subtree_of(link->second, departure.departed_route);
      std::vector<RemovedServer> lost;
      for (const auto& entry : gone) {
        std::optional<std::string> parent;
        if (entry.route_id != departure.departed_route) {
          const auto* above = entry_of(directory->links, departure.link_name, entry.parent_route_id);
          parent = above != nullptr ? above->hostname : link->second.entry.hostname;
        }
        lost.push_back(RemovedServer{entry.hostname, std::move(parent)});
      }
      std::set<std::int32_t> routes;
      for (const auto& entry : gone) routes.insert(entry.route_id);
      DirectoryLink staged_link = link->second;
      std::erase_if(staged_link.behind, [&](const TopologyEntry& e) { return routes.contains(e.route_id); });
      auto table = co_await runtime->table->lock();
      LinkTopology staged = table->topology;
      for (auto route : routes) {
        staged.routes.erase(route);
        for (auto& [name, set] : staged.server_routes) set.erase(route);
        for (auto& [name, endpoints] : staged.endpoints) endpoints.erase(route);
      }
      for (const auto& entry : gone) staged.neighbours.erase(entry.hostname);
      for (auto& [name, set] : staged.neighbours)
        for (const auto& entry : gone) set.erase(entry.hostname);
      // The other links hear of it from here, under the route of the
      // server that told it (an 8004) or of the departed server (an 8027),
      // never under this server's own: a peer reads an 8027 under a
      // server's route as that server's own delink.
      TopologyItem item;
      item.frame = departure.message;
      item.route_id = departure.departed_route;
      item.sender_route = departure.notifying_route.value_or(departure.departed_route);
      auto batch = prepare_pending_topology(*table, {departure.link_name}, {item});
      if (!batch || !commit_pending_topology(*batch, *table)) {
        gone.clear();
        answer = 1;
      } else {
        link->second = std::move(staged_link);
        table->topology = std::move(staged);
        for (auto route : routes)
          if (owners->owned_by(route, departure.generation)) owners->owners.erase(route);
        record_sync_events(directory->outbox, *batch);
        if (!gone.empty()) record_lost_servers(*table, lost, reason);
        (void)push_link_deliveries(std::move(batch->deliveries), table->clock->now());
      }
    }
  }
  if (peer_itself) {
    auto tearing = tear_down_link_topology(
        runtime, inputs_.remote_users,
        LinkDeparture{departure.link_name, departure.generation, std::move(reason), departure.message});
    (void)co_await std::move(tearing);
    answer = 1;
  }
  for (const auto& entry : gone) {
    auto users = inputs_.remote_users->list_remote_users_of_route(static_cast<std::uint32_t>(entry.route_id),
                                                                  departure.generation);
    if (!users) continue;
    for (const auto& user : *users) {
      auto leaving = leaving_user(user.nick);
      if (inputs_.remote_users->remove_owned_remote_user(user.nick, user.owning_link()) != 1) continue;
      if (!uncount_member(user.link_generation, leaving.channels)) {
        observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED offline-server-channel-count");
        continue;
      }
      deliver_presence_notices(std::move(leaving.parts));
      if (inputs_.user_notices) inputs_.user_notices->user_gone(user.nick);
    }
    // The server's own entry and figures go with it, and any user of it
    // the loop above could not take out.
    inputs_.remote_users->drop_offline_route(static_cast<std::uint32_t>(entry.route_id), departure.generation);
  }
  co_return answer;
}

bool LocalLinkHost::set_directory_alias(DirectoryLinks& links, std::string_view link_name, std::uint64_t generation,
                                        std::int32_t route_id, std::string_view alias, std::uint8_t alias_flag) {
  auto found = links.find(link_name);
  if (found == links.end() || found->second.generation != generation) return false;
  auto* entry = const_cast<TopologyEntry*>(entry_of(links, link_name, route_id));
  if (entry == nullptr) return false;
  entry->alias = alias;
  entry->alias_flag = alias_flag;
  return true;
}

std::optional<RecordedLinkServers> LocalLinkHost::record_link_servers(DirectoryLinks& links, std::string_view link_name,
                                                                      const std::vector<TopologyEntry>& entries) {
  auto found = links.find(link_name);
  if (found == links.end()) return std::nullopt;
  RecordedLinkServers recorded;
  for (const auto& entry : entries) {
    if (entry.route_id == found->second.entry.route_id || entry.route_id == inputs_.own_route) return std::nullopt;
    // A server the peer reaches that is a direct link here: the older link
    // gives way to the route through the peer.
    if (auto other = links.find(entry.hostname); other != links.end() && other->first != link_name) {
      recorded.released.push_back(other->first);
      recorded.removed.push_back(RemovedServer{other->first, std::nullopt});
    }
  }
  for (const auto& name : recorded.released) links.erase(name);
  found = links.find(link_name);
  found->second.behind = entries;
  for (const auto& entry : entries) own_route(entry, found->second.generation);
  return recorded;
}

std::optional<AddedLinkServer> LocalLinkHost::add_link_server(DirectoryLinks& links, std::string_view link_name,
                                                              const TopologyEntry& entry) {
  if (classify_link_server_conflict(links, link_name, entry) != 0) return std::nullopt;
  auto found = links.find(link_name);
  if (found == links.end()) return std::nullopt;
  found->second.behind.push_back(entry);
  own_route(entry, found->second.generation);
  return AddedLinkServer{};
}

std::uint8_t LocalLinkHost::classify_link_server_conflict(const DirectoryLinks& links, std::string_view,
                                                          const TopologyEntry& entry) {
  if (entry.route_id == inputs_.own_route) return 1;
  for (const auto& [name, link] : links) {
    if (link.entry.route_id == entry.route_id) return 1;
    if (name == entry.hostname) return 2;
    for (const auto& behind : link.behind) {
      if (behind.route_id == entry.route_id) return 1;
      if (behind.hostname == entry.hostname) return 2;
    }
  }
  return 0;
}

std::optional<std::string> LocalLinkHost::directory_server_name(const DirectoryLinks& links, std::string_view link_name,
                                                                std::int32_t route_id) {
  const auto* entry = entry_of(links, link_name, route_id);
  if (entry == nullptr) return std::nullopt;
  return entry->hostname;
}

LocalLinkHost::FoundLinkServer LocalLinkHost::find_link_server(const DirectoryLinks& links, std::string_view link_name,
                                                               std::uint64_t generation, std::string_view server_name) {
  FoundLinkServer found;
  auto link = links.find(link_name);
  if (link == links.end() || link->second.generation != generation) return found;
  found.link_known = true;
  found.announced_name = link->second.announced_name;
  const std::string wanted = lower(server_name);
  // The peer itself, under the name it announced or its alias: its own
  // quit ends the link.
  const auto& own = link->second.entry;
  if (lower(link->second.announced_name) == wanted || (!own.alias.empty() && lower(own.alias) == wanted)) {
    found.route_id = own.route_id;
    return found;
  }
  for (const auto& entry : link->second.behind)
    if (lower(entry.hostname) == wanted) found.route_id = entry.route_id;
  return found;
}

std::optional<PendingTopologyTargets> LocalLinkHost::prepare_topology_broadcast(const DirectoryLinks&, LinkTable& table,
                                                                                std::vector<std::string> excluded,
                                                                                std::vector<TopologyItem> items) {
  return prepare_pending_topology(table, excluded, items);
}

bool LocalLinkHost::commit_pending_topology_targets(PendingTopologyTargets& targets, LinkTable& table) {
  return commit_pending_topology(targets, table);
}

bool LocalLinkHost::add_link_servers_to_topology(LinkTopology& topology, std::string_view link_name,
                                                 const std::vector<std::int32_t>& route_ids,
                                                 const std::vector<std::string>& names,
                                                 const std::vector<std::string>&) {
  for (auto route : route_ids) {
    if (auto it = topology.routes.find(route); it != topology.routes.end() && it->second != link_name) return false;
  }
  for (auto route : route_ids) {
    topology.routes[route] = std::string(link_name);
    topology.server_routes[std::string(link_name)].insert(route);
  }
  for (const auto& name : names) topology.neighbours[std::string(link_name)].insert(name);
  return true;
}

bool LocalLinkHost::account_absent(points::PointErrorKind kind) {
  return kind == points::PointErrorKind::AccountNotFound || kind == points::PointErrorKind::AccountInactive;
}

void LocalLinkHost::store_linked_point_balance(std::string_view nick, std::string_view credential,
                                               std::int64_t balance) {
  if (!inputs_.database || credential.empty() || balance < 0) return;
  auto account = persistence::match_link_credential(*inputs_.database, nick, credential);
  if (!account) {
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-balance-account");
    return;
  }
  if (!*account) return;
  auto stored = points::set_point_balance_if_changed(*inputs_.database, **account, balance);
  if (!stored && !account_absent(stored.error().kind))
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=link-balance");
}

bool LocalLinkHost::add_presence_notices(std::vector<channels::MemberDelivery>& out,
                                         const registry::RemoteUserRecord& user, std::string_view channel, bool joined,
                                         std::string_view server) {
  if (!inputs_.channels) return true;
  // Shown as the member list (408) shows users of linked servers.
  const channels::RemotePresence subject{user.nick, 0, user.link_speed,
                                         static_cast<channels::UserLevel>(user.level), (user.flags & 0x2) != 0};
  auto notices = channels::prepare_channel_presence_notices(*inputs_.channels, subject, channel, joined, false, server);
  if (!notices) return false;
  append(out, std::move(*notices));
  return true;
}

void LocalLinkHost::add_presence_notices(std::vector<channels::MemberDelivery>& out,
                                         const registry::RemoteUserRecord& user, std::string_view channel,
                                         bool joined) {
  if (!inputs_.channels) return;
  std::string server;
  if (joined) {
    auto owner = inputs_.remote_users->lookup_link_owner(user.route_id);
    if (owner && *owner) server = (*owner)->alias.empty() ? (*owner)->server_name : (*owner)->alias;
  }
  if (!add_presence_notices(out, user, channel, joined, server))
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED inbound-channel-notification");
}

std::vector<LocalLinkHost::KilledTerminal> LocalLinkHost::prepare_kill_notices(std::string_view nick,
                                                                               std::int32_t route_id) {
  std::vector<KilledTerminal> killed;
  auto terminals = inputs_.registry->snapshot_user_terminals(registry::name_key(nick));
  if (!terminals) {
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED remote-kick-local-lookup");
    return killed;
  }
  // The server's own console is no client connection: no link closes it.
  std::erase_if(*terminals, [](const registry::SessionSnapshot& terminal) {
    return terminal.identity().level >= registry::kLevelConsole;
  });
  if (terminals->empty()) return killed;
  std::optional<std::string> alias;
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  if (auto owner = inputs_.remote_users->lookup_link_owner(static_cast<std::uint32_t>(route_id)); owner && *owner) {
    if (inputs_.command_runtime) locale = inputs_.command_runtime->locale;
    alias = (*owner)->alias;
  }
  for (auto& terminal : *terminals) {
    std::optional<protocol::SharedBytes> notice;
    if (alias) {
      if (auto bytes = texts::render_server_kick_bytes(locale, *alias, terminal.identity().encoding)) {
        if (auto frame = protocol::login_error_frame(bytes->view(), inputs_.max_payload)) notice = std::move(*frame);
      }
    }
    killed.push_back(KilledTerminal{std::move(terminal), std::move(notice)});
  }
  return killed;
}

void LocalLinkHost::close_killed_terminals(std::vector<KilledTerminal> killed) {
  for (auto& [listed, notice] : killed) {
    auto fresh = inputs_.registry->snapshot_session(listed.key_copy);
    const bool live = fresh && *fresh && (*fresh)->is_open();
    if (live && inputs_.command_runtime) features::remember_terminal_address(*inputs_.command_runtime, **fresh);
    if (live && notice) {
      registry::OutboundItem item = registry::FramesThenCloseItem{(*fresh)->key_copy, (*fresh)->open_flag(),
                                                                  registry::EncodedFrames{std::move(*notice)}};
      if (registry::push_outbound((*fresh)->egress, std::move(item)) == registry::PushOutcome::Queued) continue;
    }
    registry::signal_close(live ? (*fresh)->close_signal() : listed.close_signal());
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED remote-kick-notice");
  }
}

LocalLinkHost::LeavingUser LocalLinkHost::leaving_user(std::string_view nick) {
  LeavingUser leaving;
  if (!inputs_.channels) return leaving;
  auto known = inputs_.remote_users->lookup_remote_user_with_channels(nick);
  if (!known) {
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED disconnect-membership");
    return leaving;
  }
  if (!*known) return leaving;
  for (const auto& channel : (*known)->channels) add_presence_notices(leaving.parts, (*known)->record, channel, false);
  leaving.channels = std::move((*known)->channels);
  leaving.generation = (*known)->record.link_generation;
  return leaving;
}

bool LocalLinkHost::count_member(std::uint64_t generation, std::string_view channel, bool joined) {
  if (!inputs_.channels) return true;
  return channels::adjust_linked_channel_presence(*inputs_.channels, generation, channel, joined).has_value();
}

bool LocalLinkHost::uncount_member(std::uint64_t generation, const std::vector<std::string>& channels) {
  bool counted = true;
  for (const auto& channel : channels) counted = count_member(generation, channel, false) && counted;
  return counted;
}

bool LocalLinkHost::move_member_counts(std::uint64_t from, std::uint64_t to, const std::vector<std::string>& channels) {
  if (!inputs_.channels || from == to || channels.empty()) return true;
  return channels::move_linked_channel_presence(*inputs_.channels, from, to, channels).has_value();
}

void LocalLinkHost::append(std::vector<channels::MemberDelivery>& out, std::vector<channels::MemberDelivery> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void LocalLinkHost::deliver_presence_notices(std::vector<channels::MemberDelivery> deliveries) {
  if (deliveries.empty()) return;
  channels::deliver_member_frames(std::move(deliveries), channels::ChannelNotificationKind::ChannelMembership);
}

void LocalLinkHost::own_route(const TopologyEntry& entry, std::uint64_t generation) {
  (void)inputs_.remote_users->set_link_owner(
      static_cast<std::uint32_t>(entry.route_id),
      registry::LinkOwner{entry.hostname, entry.alias.empty() ? entry.hostname : entry.alias, generation,
                          entry.alias_flag});
}

std::int64_t LocalLinkHost::unix_now() const {
  if (inputs_.unix_now) return inputs_.unix_now();
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace local_host

registry::RemoteUserRecord remote_record_of(const LinkUserRecord& user, std::uint64_t generation) {
  registry::RemoteUserRecord record;
  if (user.point_balance && *user.point_balance >= 0)
    record.points_balance = static_cast<std::uint64_t>(*user.point_balance);
  record.level = user.level;
  record.nick = user.nick;
  record.client_info = user.client;
  record.credential = registry::make_secret(user.credential.view());
  record.link_generation = generation;
  record.route_id = static_cast<std::uint32_t>(user.route_id);
  record.status_figure_1 = user.counter1;
  record.status_figure_2 = user.counter2;
  record.uploads = user.counter3;
  record.downloads = user.counter4;
  record.reported_value_a = user.counter5;
  record.reported_value_b = user.counter6;
  record.status_figure_3 = user.extra_count;
  record.flags = user.flags;
  record.carried_value = static_cast<std::uint64_t>(std::max<std::int64_t>(user.credential_value, 0));
  record.login_value = user.ipv4;
  record.extension_value = user.extension_code;
  record.data_port = user.data_port;
  record.link_speed = user.speed;
  return record;
}

std::optional<PendingTopologyTargets> prepare_pending_topology(const LinkTable& table,
                                                               const std::vector<std::string>& excluded,
                                                               const std::vector<TopologyItem>& items) {
  auto targets = topology_deliveries(table, excluded, items);
  if (!targets) return std::nullopt;
  // The synchronising sessions, in key order, but the excluded.
  std::vector<std::string> names;
  for (const auto& [name, session] : table.sessions) {
    if (session.state == LinkSessionState::Synchronizing &&
        std::find(excluded.begin(), excluded.end(), name) == excluded.end())
      names.push_back(name);
  }
  std::vector<PendingTopologyItem> pending;
  pending.reserve(items.size());
  for (const auto& item : items) pending.push_back(PendingTopologyItem{item.route_id, item.sender_route, item.frame});
  auto prepared = prepare_pending_topology_targets(table, names, pending);
  if (!prepared) return std::nullopt;
  for (const auto& target : *prepared) targets->synchronizing.push_back(target.name);
  targets->pending = std::move(*prepared);
  targets->items = items;
  return targets;
}

bool commit_pending_topology(PendingTopologyTargets& targets, LinkTable& table) {
  return commit_pending_topology_targets(targets.pending, table);
}

std::size_t account_hashing_width(std::size_t processors) {
  return static_cast<std::size_t>(registry::password_gate_size_for(processors));
}

void forget_users_of_link(const LinkRuntime& runtime, const std::shared_ptr<registry::RemoteUserTable>& remote_users,
                          std::uint64_t generation) {
  if (!remote_users) return;
  if (runtime.host) {
    runtime.host->remove_link_users(generation);
  } else {
    remote_users->forget_link_generation(generation);
  }
}

std::shared_ptr<LinkHost> make_local_link_host(LocalLinkHostInputs inputs, persistence::LinkedUserHashing hashing) {
  return std::make_shared<local_host::LocalLinkHost>(std::move(inputs), hashing);
}

}  // namespace brellix::links
