// The live messages of a synchronised link: servers joining and leaving
// behind the link, aliases, remote users and kicks, channel definitions and
// memberships, points, error notices and server figures.

#include <algorithm>
#include <utility>

#include "encoding/cp932.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/link_session_loop.h"
#include "observability/event_line.h"
#include "protocol/channel_moderation.h"
#include "protocol/link_payloads.h"

namespace brellix::links::detail {

namespace {
constexpr LinkTextMode kCp932 = LinkTextMode::Cp932;
}  // namespace

// The alias is written to the linked-server store only once the message is
// accepted, and only for the server whose entry took it.
runtime::Awaitable<Step> SessionLoop::server_alias() {
  Step step = end_link();
  std::optional<std::string> accepted_for;
  auto alias = decode_server_alias(current_.message, kCp932);
  if (alias && current_.wrapped) {
    if (phase_ == LinkPhase::Initial) {
      std::string taker = initial_.pending_entry ? initial_.pending_entry->second : announced_name_;
      step = initial_alias(*alias);
      if (!step.end) accepted_for = std::move(taker);
    } else {
      auto owners = co_await runtime_.route_owners->lock();
      auto directory = co_await runtime_.directory->lock();
      auto links = directory->links;
      auto host = runtime_.host;
      auto flag = static_cast<std::uint8_t>(alias->alias_flag ? 1 : 0);
      auto name = host->directory_server_name(links, start_.name, current_.route_id);
      if (name && host->set_directory_alias(links, start_.name, start_.generation, current_.route_id, alias->alias,
                                            flag) &&
          host->set_link_server_alias(current_.route_id, start_.generation, alias->alias)) {
        directory->links = std::move(links);
        accepted_for = std::move(*name);
        step = carry_on();
      }
    }
  }
  if (accepted_for) {
    auto writing = write_alias(std::move(*accepted_for), alias->alias);
    co_await std::move(writing);
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::live_topology_entry() {
  Step step = end_link();
  auto host = runtime_.host;
  auto entry = decode_topology_entry(current_.message, kCp932);
  std::optional<std::uint64_t> displaced_generation;
  bool accepted = false;
  if (entry && current_.wrapped && !entry->hostname.empty() &&
      !has_control_character(format_link_endpoint(entry->hostname, entry->port))) {
    auto owners = co_await runtime_.route_owners->lock();
    auto directory = co_await runtime_.directory->lock();
    auto links = directory->links;
    auto added = host->add_link_server(links, start_.name, *entry);
    if (!added) {
      auto conflict = host->classify_link_server_conflict(directory->links, start_.name, *entry);
      if (conflict == 1 || conflict == 2) {
        auto table = co_await runtime_.table->lock();
        LinkEvent event;
        event.hostname = entry->hostname;
        if (conflict == 2) {
          event.kind = LinkEventKind::DuplicateHandle;
        } else {
          event.kind = LinkEventKind::InvalidParent;
          event.parent_handle = entry->route_id;
        }
        record_link_event(*table, std::move(event));
      }
    } else {
      auto table = co_await runtime_.table->lock();
      auto frame = encode_topology_entry(*entry, kCp932);
      std::vector<std::string> excluded{start_.name};
      if (added->displaced) excluded.push_back(*added->displaced);
      std::optional<PendingTopologyTargets> targets;
      if (frame) {
        std::vector<TopologyItem> items{TopologyItem{*entry, std::move(*frame), entry->route_id, current_.route_id}};
        targets = host->prepare_topology_broadcast(links, *table, std::move(excluded), std::move(items));
      }
      auto* self = table->find_current(start_.name, start_.generation);
      LinkTopology topology = table->topology;
      bool ready = targets && self != nullptr && self->state == LinkSessionState::Synchronized &&
                   host->add_link_servers_to_topology(topology, start_.name, {entry->route_id}, {entry->hostname}, {});
      if (ready && added->displaced) {
        auto* other = table->find(*added->displaced);
        if (other != nullptr && other->state != LinkSessionState::Retired) {
          auto preparing = prepare_link_session(*table, *added->displaced, other->generation);
          auto hold = co_await std::move(preparing);
          displaced_generation = other->generation;
          std::vector<PreparedLinkSession> sessions;
          if (hold) sessions.push_back(std::move(*hold));
          ready = hold && prepare_disconnect_sessions(*table, std::move(sessions));
        }
      }
      if (ready && host->commit_pending_topology_targets(*targets, *table)) {
        record_sync_events(directory->outbox, *targets);
        table->topology = std::move(topology);
        directory->links = links;
        record_lost_servers(*table, added->removed, DepartureReason{DepartureKind::Displaced});
        if (auto parent = host->directory_server_name(links, start_.name, entry->parent_route_id)) {
          LinkEvent event;
          event.kind = LinkEventKind::Through;
          event.hostname = entry->hostname;
          event.parent_hostname = *parent;
          record_link_event(*table, std::move(event));
        }
        push_link_deliveries(std::move(targets->deliveries), table->clock->now());
        // The new server's users may follow as wrapped 8012s over this link.
        known_routes_.insert(entry->route_id);
        owners->owners[entry->route_id] = start_.generation;
        accepted = true;
      }
    }
  }
  if (accepted) {
    runtime_.topology_changed.notify();
    if (displaced_generation) host->remove_link_users(*displaced_generation);
    step = carry_on();
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::remote_user(bool update) {
  Step step = carry_on();
  const std::uint16_t type = update ? 8013 : 8012;
  auto record = decode_user_sync(current_.message, kCp932, start_.dialect);
  if (!record) {
    write_sync_discarded(type, "dropped");
  } else if (record->route_id == start_.own_route) {
    write_sync_discarded(type, "own-handle");
  } else if (!is_known_route(record->route_id)) {
    if (update) {
      write_sync_discarded(type, "unknown-handle");
    } else {
      step = end_link();
    }
  } else {
    auto balance = point_balance_from_user_record(*record);
    auto admitting = runtime_.host->admit_remote_login(std::move(*record), start_.runtime, start_.generation,
                                                       start_.own_route);
    auto outcome = co_await std::move(admitting);
    if (outcome == 0) {
      step = withhold();
    } else if (outcome == 1) {
      if (balance) {
        auto applying = apply_point_balance(std::move(*balance));
        co_await std::move(applying);
      }
    } else {
      step = end_link();
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::remote_kick() {
  Step step = end_link();
  auto target = decode_ban_target(current_.message, kCp932);
  if (target) {
    auto job = [host = runtime_.host, nick = std::move(*target), route = current_.route_id]() mutable {
      return host->kick_remote_user(std::move(nick), route).has_value();
    };
    auto kicked = co_await blocking(std::move(job));
    if (kicked && *kicked) step = carry_on();
  }
  co_return step;
}

runtime::Awaitable<void> SessionLoop::forget_departed_routes(std::int32_t departed) {
  auto owners = co_await runtime_.route_owners->lock();
  auto directory = co_await runtime_.directory->lock();
  std::vector<std::int32_t> gone;
  for (auto route : known_routes_) {
    if (route == start_.peer_route || route == start_.own_route) continue;
    if (route == departed || !runtime_.host->directory_server_name(directory->links, start_.name, route))
      gone.push_back(route);
  }
  for (auto route : gone) {
    known_routes_.erase(route);
    if (owners->owned_by(route, start_.generation)) owners->owners.erase(route);
  }
}

runtime::Awaitable<Step> SessionLoop::remote_departure(bool delinked) {
  Step step = end_link();
  std::optional<RemoteDeparture> departure;
  if (current_.wrapped) {
    if (!delinked) {
      // 8004: the departed server's name, the whole payload.
      const auto named = protocol::parse_8004(current_.message);
      std::optional<std::string> name;
      if (named) {
        if (auto decoded = encoding::decode_cp932(named->view())) name = std::move(*decoded);
      }
      if (name) {
        auto directory = co_await runtime_.directory->lock();
        auto found = runtime_.host->find_link_server(directory->links, start_.name, start_.generation, *name);
        if (!found.route_id) {
          step = carry_on();
        } else if (found.link_known) {
          departure = RemoteDeparture{"Handler_SrvRemoteDisconnect from " + found.announced_name,
                                      current_.route_id,
                                      start_.name,
                                      current_.message,
                                      start_.generation,
                                      *found.route_id};
        }
      }
    } else {
      auto text = encoding::decode_cp932(current_.message.payload.view());
      std::optional<std::string> requester;
      if (text) requester = replace_control_characters(std::move(*text));
      departure = RemoteDeparture{std::move(requester), std::nullopt,     start_.name, current_.message,
                                  start_.generation,    current_.route_id};
    }
  }
  if (departure) {
    auto departed = departure->departed_route;
    auto handling = runtime_.host->handle_remote_departure(std::move(*departure), start_.runtime);
    auto outcome = co_await std::move(handling);
    if (outcome == 0) {
      runtime_.topology_changed.notify();
      auto forgetting = forget_departed_routes(departed);
      co_await std::move(forgetting);
      // The departure handling has told the other links already, the
      // synchronising ones included; the envelope's own flood would be a
      // second copy of the same 8004.
      step = withhold();
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::live_channel() {
  Step step = carry_on();
  auto read = read_channel_definition(current_.message, start_.dialect);
  const bool readable = read.has_value();
  LinkChannelDefinition definition = read ? std::move(*read) : LinkChannelDefinition{};
  if (!readable) {
    step = withhold();
  } else if (current_.wrapped) {
    auto installed = runtime_.host->install_linked_channel(start_.generation, std::move(definition));
    if (!installed) {
      step = end_link();
    } else if (!*installed) {
      step = withhold();
    }
  } else {
    auto installed = runtime_.host->install_linked_channel(start_.generation, std::move(definition));
    if (!installed) {
      write_link_degraded("channel-resync-definition");
    } else if (*installed) {
      auto table = co_await runtime_.table->lock();
      auto plan = broadcast_wrapped_except(*table, start_.own_route, current_.message, {start_.name}, start_.dialect,
                                           limits_.sync_registered);
      if (!plan) {
        write_link_degraded("channel-resync-forward");
      } else {
        push_link_deliveries(std::move(*plan), table->clock->now());
      }
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::channel_membership(bool join) {
  Step step = end_link();
  auto fields = decode_link_fields(kCp932, current_.message.payload.view());
  if (fields && fields->size() == 2 && !(*fields)[0].empty() && !(*fields)[1].empty() && current_.wrapped) {
    auto answer = runtime_.host->apply_remote_channel_membership(current_.route_id, start_.generation, (*fields)[0],
                                                                 (*fields)[1], join);
    if (answer) step = carry_on();
    if (answer && join && *answer) {
      auto name = encoding::encode_cp932((*fields)[0]);
      auto channel = encoding::encode_cp932((*fields)[1]);
      if (name && channel) {
        const ChannelStanding standing = **answer;
        auto table = co_await runtime_.table->lock();
        if (standing.operator_flag) {
          auto message = protocol::encode_channel_public_message(*channel, *name, start_.own_route, true, true);
          if (send_to_route(*table, standing.route_id, standing.generation, start_.own_route, message) == 0)
            write_link_degraded("channel-operator-route");
        }
        if (standing.voice) {
          auto message = protocol::encode_channel_voice_message(*channel, *name, start_.own_route, true, true);
          if (send_to_route(*table, standing.route_id, standing.generation, start_.own_route, message) == 0)
            write_link_degraded("channel-voice-route");
        }
      }
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::user_points() {
  bool carries_points = start_.dialect == LinkDialect::Brellix || start_.dialect == LinkDialect::Tolvane;
  if (carries_points && current_.wrapped) {
    if (auto stats = decode_user_stats(current_.message, kCp932)) {
      auto job = [host = runtime_.host, generation = start_.generation, route = current_.route_id,
                  nick = stats->nick, balance = stats->point_balance]() mutable {
        host->update_user_point_balance(generation, route, std::move(nick), balance);
        return true;
      };
      (void)co_await blocking(std::move(job));
    }
  }
  auto message = current_.message;
  auto handling = call_handler(current_.wrapped ? LinkOriginKind::Wrapped : LinkOriginKind::Direct,
                               current_.route_id, std::move(message));
  auto step = co_await std::move(handling);
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::error_notice() {
  auto table = co_await runtime_.table->lock();
  (void)relay_link_error_message(*table, start_.name, start_.generation, current_.message);
  co_return withhold();
}

runtime::Awaitable<Step> SessionLoop::server_figures() {
  auto figures = decode_server_figures(current_.message, kCp932);
  {
    auto owners = co_await runtime_.route_owners->lock();
    bool recorded = figures && owners->owned_by(current_.route_id, start_.generation) &&
                    runtime_.host->record_link_stats(current_.route_id, start_.generation, *figures).has_value();
    if (!recorded) observability::write_event_line("BRELLIX_SERVER_STATS_DEGRADED projection");
    initial_.new_route_ids.clear();
    initial_.new_server_names.clear();
    initial_.topology.clear();
    initial_.pending_entry.reset();
    initial_.peer_alias.clear();
    initial_.peer_alias_flag = 0;
    initial_.peer_alias_set = false;
    initial_.channel_names.clear();
  }
  co_return carry_on();
}

}  // namespace brellix::links::detail
