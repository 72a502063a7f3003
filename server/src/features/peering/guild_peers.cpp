#include "features/peering/guild_peers.h"

#include <algorithm>
#include <chrono>

#include "registry/session_key.h"

namespace brellix::features {
namespace {

std::optional<std::int64_t> unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

GuildCloseRecord close_record(std::string by, std::uint8_t code, std::uint8_t kind, std::uint8_t custom,
                              std::string_view text) {
  return GuildCloseRecord{std::string(text), std::move(by), unix_now(), code, kind, custom};
}

std::string_view capability_name(std::uint8_t capability) {
  static constexpr std::string_view names[] = {"chat", "im", "browse", "search", "xfer"};
  return capability < 5 ? names[capability] : std::string_view("unknown");
}

}  // namespace

std::uint8_t guild_close_code(std::uint8_t kind, std::uint8_t custom_code) {
  if (kind >= 1 && kind <= 13) return static_cast<std::uint8_t>(kind + 1);
  if (kind == 14) return custom_code;
  return 1;
}

GuildCloseRecord new_local_close_record(std::uint8_t kind, std::uint8_t custom_code, std::string_view text) {
  return close_record("local", guild_close_code(kind, custom_code), 255, 0, text);
}

GuildCloseRecord new_remote_close(std::uint8_t kind, std::uint8_t code_for_14, std::string_view text) {
  return close_record("remote", guild_close_code(kind, code_for_14), 255, 0, text);
}

GuildCloseRecord new_network_close(std::string_view text) { return close_record("network", 8, 255, 0, text); }

GuildPeerStatus peer_status(GuildService& guild, std::string_view server_name) {
  GuildPeerStatus status;
  const std::string lower = registry::name_key(server_name);
  const PresenceFigures figures = guild.presence_figures(lower);
  status.users = figures.users;
  status.presence_total = figures.total;
  auto table = guild.peer_table().lock();
  if (!table) {
    status.state = "state-unavailable";
    return status;
  }
  // The configured name as given, else the one that differs only in ASCII
  // letter case.
  auto entry = (*table)->find(server_name);
  if (entry == (*table)->end()) {
    entry = std::find_if((*table)->begin(), (*table)->end(),
                         [&lower](const auto& item) { return registry::name_key(item.first) == lower; });
  }
  if (entry == (*table)->end()) {
    status.state = "idle";
    return status;
  }
  const GuildPeerEntry& peer = entry->second;
  if (peer.session) {
    status.state = "connected";
    status.direction = peer.session->direction;
    status.connected_since = peer.session->connected_since;
    const auto now = unix_now();
    status.connected_seconds =
        now && *now > peer.session->connected_since ? static_cast<std::uint64_t>(*now - peer.session->connected_since)
                                                    : 0;
    for (std::uint8_t capability : peer.session->capabilities) {
      status.capabilities.emplace_back(capability_name(capability));
    }
  } else if (!peer.enabled) {
    status.state = "disabled";
  } else if (peer.connecting) {
    status.state = "connecting";
  } else {
    status.state = peer.next_retry ? "waiting" : "idle";
  }
  status.last_close = peer.last_close;
  status.last_error = peer.last_error;
  status.next_retry = peer.next_retry;
  return status;
}

std::optional<GuildConnectClaim> claim_peer_for_connect(GuildService& guild, std::string_view server_name) {
  auto table = guild.peer_table().lock();
  if (!table) return std::nullopt;
  auto entry = (*table)->find(server_name);
  if (entry == (*table)->end()) return std::nullopt;
  GuildPeerEntry& peer = entry->second;
  if (!peer.enabled || peer.session || peer.connecting) return std::nullopt;
  const std::optional<std::int64_t> schedule = peer.next_retry;
  peer.connecting = true;
  // An attempt counts as made from here, so the connector waits for its
  // end instead of dialling again at once.
  peer.attempted = true;
  peer.next_retry.reset();
  return GuildConnectClaim{peer.server_name, peer.display, peer.connect_host, peer.key,
                           peer.port,        peer.enabled, peer.auto_reconnect, schedule};
}

bool request_peer_connect(GuildService& guild, std::string_view server_name) {
  const std::string lower = registry::name_key(server_name);
  std::string found;
  {
    auto table = guild.peer_table().lock();
    if (!table) return false;
    for (auto& [name, peer] : **table) {
      if (registry::name_key(name) != lower) continue;
      peer.connect_now = true;
      found = name;
      break;
    }
  }
  if (found.empty()) return false;
  guild.wake_peer(found);
  return true;
}

std::optional<std::vector<std::pair<RemoteGuildUser, std::string>>> list_visible_guild_users(GuildService& guild) {
  std::vector<std::string> peers;
  {
    auto table = guild.peer_table().lock();
    if (!table) return std::nullopt;
    for (const auto& [name, peer] : **table) peers.push_back(peer.server_name);
  }
  std::vector<std::pair<RemoteGuildUser, std::string>> out;
  for (const auto& server : peers) {
    auto users = guild.peer_users(registry::name_key(server));
    if (!users) return std::nullopt;
    for (const auto& user : *users) {
      if (user.hidden) continue;
      if (auto shown = guild.present_remote_user(user)) out.emplace_back(std::move(*shown), server);
    }
  }
  return out;
}

std::optional<GuildUserSpeed> lookup_guild_user(GuildService* guild, std::string_view name) {
  if (guild == nullptr) return std::nullopt;
  auto user = guild->resolve_remote_user(name);
  if (!user) return std::nullopt;
  // A user shown under another name here (a collision) answers under it.
  auto shown = guild->present_remote_user(*user);
  return GuildUserSpeed{shown ? std::move(shown->nick) : std::move(user->nick), user->link_speed, user->hidden};
}

}  // namespace brellix::features
