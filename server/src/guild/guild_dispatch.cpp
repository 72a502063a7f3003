#include "guild/guild_dispatch.h"

#include <algorithm>

#include "features/command/hotlist_notices.h"
#include "guild/guild_channels.h"
#include "guild/guild_cluster.h"
#include "guild/guild_requests.h"
#include "guild/guild_traffic.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "persistence/accounts/registered_accounts.h"
#include "registry/name_keys.h"
#include "registry/session_key.h"


namespace brellix::guild {

namespace {

// The capability a message needs; 255: none.
std::uint8_t needed_capability(std::uint16_t type) {
  if (type >= 9020 && type <= 9024) return 0;
  if (type == 9030 || type == 9031) return 1;
  if (type >= 9040 && type <= 9042) return 2;
  if (type >= 9050 && type <= 9052) return 3;
  if (type >= 9060 && type <= 9065) return 4;
  return 255;
}

bool has_capability(const PeerContext& peer, std::uint8_t code) {
  return std::find(peer.capabilities.begin(), peer.capabilities.end(), code) != peer.capabilities.end();
}

void send_peer_error(GuildService& service, const PeerContext& peer, std::uint16_t type, std::uint8_t code) {
  (void)service.try_send_to_peer(peer.sender, wire::PeerError{type, code, {}});
}

std::string_view server_field(const wire::GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.server; }) {
          return m.server;
        } else {
          return {};
        }
      },
      message);
}

bool same_server(std::string_view a, std::string_view b) {
  return a.size() == b.size() && wire::ascii_lower(a) == wire::ascii_lower(b);
}

bool matches_reserved(std::string_view nick, const std::vector<std::string>& keywords) {
  const std::string lower = registry::name_key(nick);
  for (const auto& keyword : keywords) {
    if (keyword.empty()) continue;
    if (keyword.size() < 3) {
      if (lower.find("(" + keyword + ")") != std::string::npos) return true;
    } else if (lower.find(keyword) != std::string::npos) {
      return true;
    }
  }
  return false;
}

runtime::Awaitable<void> handle_user_online(std::shared_ptr<GuildService> service, PeerContext* peer,
                                            wire::UserOnline user) {
  ++peer->received_users;
  std::vector<std::string> candidates{registry::name_key(user.nick + "(" + peer->presence_name + ")"),
                                      registry::name_key(user.nick)};
  if (peer->presence_abbreviation) {
    candidates.push_back(registry::name_key(user.nick + "(" + *peer->presence_abbreviation + ")"));
  }
  auto lookup = [database = service->database(), candidates] {
    std::vector<std::string> found;
    for (const auto& candidate : candidates) {
      auto account = persistence::find_registered_user_by_key(database, candidate);
      if (!account || *account) found.push_back(candidate);
    }
    return found;
  };
  auto registered = co_await runtime::run_blocking(service->pool(), std::move(lookup));
  std::vector<std::string> accounts = registered ? std::move(*registered) : std::vector<std::string>{};
  auto reserved_names = service->reserved_names();
  const bool reserved = !reserved_names || matches_reserved(user.nick, *reserved_names);
  NameTaken taken = [&](std::string_view lower) {
    return std::find(accounts.begin(), accounts.end(), lower) != accounts.end() || service->local_name_taken(lower) ||
           service->linked_name_taken(lower);
  };
  // The name is chosen under the lock under which logins and links give
  // names out, so that none of them takes it between the test and the
  // insertion.
  std::optional<PresenceResult<UpsertOutcome>> outcome;
  {
    auto ownership = service->lock_user_ownership();
    if (!ownership) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=user-ownership-lock");
      co_return;
    }
    outcome = service->presence().upsert(peer->peer_key, peer->token, user, reserved, taken);
  }
  if (!*outcome) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=directory-upsert");
  } else if (auto* inserted = std::get_if<UpsertInserted>(&**outcome)) {
    announce_remote_user_online(*service, inserted->user);
  } else if (auto* replaced = std::get_if<UpsertReplaced>(&**outcome)) {
    apply_remote_user_departures(*service, {replaced->old_user});
    announce_remote_user_online(*service, replaced->user);
  }
}

}  // namespace

std::optional<RemoteUser> find_session_user(GuildService& service, const PeerContext& peer, std::string_view nick) {
  auto found = service.presence().find_peer_user(peer.peer_key, peer.token, nick);
  if (!found || !*found) return std::nullopt;
  RemoteUser user = std::move(**found);
  if (registry::name_keys_equal(user.visible_name, user.nick)) {
    NameTaken taken = [&](std::string_view lower) { return service.local_name_taken(lower); };
    if (taken(registry::name_key(user.nick))) {
      auto moved = service.presence().demote(registry::name_key(user.nick), taken);
      if (moved && *moved) {
        announce_visible_name_change(service, (*moved)->first, (*moved)->second);
        user = std::move((*moved)->second);
      }
    }
  }
  return user;
}

void notify_remote_user_watchers(GuildService& service, const RemoteUser& user, bool online) {
  if (user.is_hidden() || !user.visible_name) return;
  auto context = service.brokering_context();
  if (!context || !context->registry || !context->egress) return;
  features::notify_hotlist_watchers(*context->registry, *context->egress, *user.visible_name,
                                   features::HotlistChange{online, user.speed, false, false});
}

void announce_visible_name_change(GuildService& service, const RemoteUser& old_user, const RemoteUser& new_user) {
  notify_remote_user_watchers(service, old_user, false);
  notify_remote_user_watchers(service, new_user, true);
  for (const auto& [key, channel] : old_user.channels) {
    announce_guild_channel_membership(service, old_user, channel, false);
    announce_guild_channel_membership(service, new_user, channel, true);
  }
}

std::optional<LinkUserOnline> link_presentation_record(const RemoteUser& user) {
  if (!user.label) return std::nullopt;
  return LinkUserOnline{*user.label, user.client, user.shared, user.login_time, user.is_hidden(), user.speed, user.level};
}

void announce_remote_user_online(GuildService& service, const RemoteUser& user) {
  notify_remote_user_watchers(service, user, true);
  if (auto record = link_presentation_record(user)) (void)service.queue_link_event(std::move(*record));
}

void apply_remote_user_departures(GuildService& service, const std::vector<RemoteUser>& users) {
  for (const auto& user : users) notify_remote_user_watchers(service, user, false);
  for (const auto& user : users) {
    for (const auto& [key, channel] : user.channels) announce_guild_channel_membership(service, user, channel, false);
  }
  for (const auto& user : users) {
    if (!user.label) continue;
    const std::string label = registry::name_key(*user.label);
    if (auto presented = service.link_presentations().lock()) {
      std::erase_if(**presented, [&](const auto& pair) { return pair.first == label; });
    }
    (void)service.queue_link_event(LinkUserOffline{*user.label});
  }
}

CloseRecord local_close_with_code(std::uint8_t code, std::string_view text) {
  const bool named = code >= 1 && code <= 14;
  return features::new_local_close_record(named ? static_cast<std::uint8_t>(code - 1) : 14, code, text);
}

runtime::Awaitable<std::optional<CloseRecord>> dispatch_guild_frame(std::shared_ptr<GuildService> service,
                                                                    PeerContext* peer, std::uint16_t type,
                                                                    std::string payload) {
  std::optional<CloseRecord> close;
  auto parsed = wire::parse_guild_message(type, payload);
  auto* message = std::get_if<wire::GuildMessage>(&parsed);
  const std::uint8_t capability = needed_capability(type);
  if (std::holds_alternative<wire::NotGuild>(parsed)) {
    // dropped silently
  } else if (std::holds_alternative<wire::UnknownGuildType>(parsed)) {
    send_peer_error(*service, *peer, type, kPeerErrorUnsupported);
  } else if (!message) {
    send_peer_error(*service, *peer, type, kPeerErrorMalformed);
  } else if (type <= 9003) {
    send_peer_error(*service, *peer, type, kPeerErrorUnsupported);
  } else if (type >= 9008 && !same_server(server_field(*message), peer->peer_name)) {
    send_peer_error(*service, *peer, type, kPeerErrorServerMismatch);
  } else if (capability != 255 && !has_capability(*peer, capability)) {
    send_peer_error(*service, *peer, type, kPeerErrorUnsupported);
  } else if (type == 9043 && !has_capability(*peer, 2) && !has_capability(*peer, 3)) {
    send_peer_error(*service, *peer, type, kPeerErrorUnsupported);
  } else if (auto* ping = std::get_if<wire::Ping>(message)) {
    if (!service->try_send_to_peer(peer->sender, wire::Pong{{ping->cookie}})) {
      close = local_close_with_code(wire::close_code(wire::GuildCloseReason::ResourceLimit), "send-queue-overflow");
    }
  } else if (auto* closing = std::get_if<wire::Close>(message)) {
    // Kind 14 carries the received code unchanged.
    close = features::new_remote_close(14, wire::close_code(closing->reason), closing->description);
  } else if (auto* error = std::get_if<wire::PeerError>(message)) {
    observability::write_event_line("BRELLIX_GUILD_PEER_ERROR peer={} target_type={} reason={} detail={}",
                                    observability::client_text(peer->peer_name), error->target_type, error->code,
                                    observability::client_text(error->description));
  } else if (auto* cluster = std::get_if<wire::ClusterMembers>(message)) {
    {
      auto table = service->peer_table().lock();
      if (table) {
        auto entry = (*table)->find(peer->peer_key);
        if (entry != (*table)->end() && entry->second.session && entry->second.session->token == peer->token) {
          entry->second.remote_cluster = cluster->members;
        }
      }
    }
    check_same_cluster(*service);
  } else if (auto* online = std::get_if<wire::UserOnline>(message)) {
    co_await handle_user_online(service, peer, std::move(*online));
  } else if (auto* offline = std::get_if<wire::UserOffline>(message)) {
    auto removed = service->presence().remove(peer->peer_key, peer->token, offline->nick);
    if (!removed) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=directory-remove");
    } else if (*removed) {
      apply_remote_user_departures(*service, {**removed});
    }
  } else if (auto* count = std::get_if<wire::UserSyncCount>(message)) {
    if (count->count != peer->received_users) {
      observability::write_event_line("BRELLIX_GUILD_SYNC_COUNT_MISMATCH peer={} announced={} received={}",
                                      observability::client_text(peer->peer_name), count->count,
                                      peer->received_users);
    }
  } else if (auto* browse = std::get_if<wire::BrowseRequest>(message)) {
    accept_remote_query(service, *peer, browse->request_id, browse->requester,
                        ServedQuery{true, browse->max_count, browse->target});
  } else if (auto* search = std::get_if<wire::SearchRequest>(message)) {
    accept_remote_query(service, *peer, search->request_id, search->requester,
                        ServedQuery{false, search->max_count, search->query});
  } else if (auto* entry = std::get_if<wire::BrowseResult>(message)) {
    forward_browse_result(*peer, entry->request_id, std::move(entry->entry));
  } else if (auto* result = std::get_if<wire::SearchResult>(message)) {
    forward_search_result(*service, *peer, result->request_id, std::move(result->result));
  } else if (auto* browse_end = std::get_if<wire::BrowseEnd>(message)) {
    end_remote_request(*peer, browse_end->request_id, 1, browse_end->count);
  } else if (auto* search_end = std::get_if<wire::SearchEnd>(message)) {
    end_remote_request(*peer, search_end->request_id, 0, 0);
  } else if (auto* request_end = std::get_if<wire::RequestEnd>(message)) {
    withdraw_served_request(*peer, request_end->request_id);
  } else {
    co_await dispatch_user_traffic(service, peer, std::move(*message));
  }
  co_return close;
}

}  // namespace brellix::guild
