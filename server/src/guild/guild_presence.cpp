#include "guild/guild_presence.h"

#include "registry/session_key.h"

namespace brellix::guild {

namespace {

std::string qualified(std::string_view nick, std::string_view qualifier) {
  std::string out(nick);
  out += '(';
  out += qualifier;
  out += ')';
  return out;
}

// nick(qualifier): the nick part and the qualifier, both non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_qualified(std::string_view name) {
  if (name.size() < 4 || name.back() != ')') return std::nullopt;
  const auto open = name.rfind('(');
  if (open == std::string_view::npos || open == 0 || open + 2 >= name.size()) return std::nullopt;
  return std::make_pair(name.substr(0, open), name.substr(open + 1, name.size() - open - 2));
}

}  // namespace

features::RemoteGuildUser to_effects_user(const RemoteUser& user) {
  features::RemoteGuildUser out;
  out.peer = user.peer;
  out.nick = user.nick;
  out.login_time = user.login_time;
  out.level = user.level;
  out.shared = user.shared;
  out.link_speed = user.speed;
  out.client = user.client;
  for (const auto& [key, name] : user.channels) out.channel_keys.push_back(key);
  out.hidden = user.is_hidden();
  return out;
}

void GuildPresence::unindex(Tables& tables, const std::string& peer_key, const RemoteUser& user) {
  const std::string nick_key = registry::name_key(user.nick);
  // Labels may collide: a key is removed only while it still names this user.
  auto drop = [&](std::unordered_map<std::string, Ref>& index, const std::optional<std::string>& name) {
    if (!name) return;
    auto found = index.find(registry::name_key(*name));
    if (found != index.end() && found->second.peer == peer_key && found->second.nick_key == nick_key) {
      index.erase(found);
    }
  };
  drop(tables.visible, user.visible_name);
  drop(tables.labels, user.label);
}

std::optional<std::string> GuildPresence::choose_visible(const Tables& tables, const PeerPart& part,
                                                         std::string_view nick,
                                                         const std::optional<std::string>& own_label, bool alias,
                                                         const NameTaken& taken) {
  const std::string own = own_label ? registry::name_key(*own_label) : std::string();
  auto free = [&](const std::string& candidate) {
    const std::string lower = registry::name_key(candidate);
    if (tables.visible.contains(lower)) return false;
    if (tables.labels.contains(lower) && lower != own) return false;
    return !(taken && taken(lower));
  };
  if (!alias && free(std::string(nick))) return std::string(nick);
  std::vector<std::string> candidates;
  if (part.abbreviation) candidates.push_back(qualified(nick, *part.abbreviation));
  candidates.push_back(qualified(nick, part.server_name));
  for (auto& candidate : candidates) {
    if (free(candidate)) return candidate;
  }
  return std::nullopt;
}

const RemoteUser* GuildPresence::follow(const Tables& tables, const Ref& ref) {
  auto part = tables.peers.find(ref.peer);
  if (part == tables.peers.end()) return nullptr;
  auto user = part->second.users.find(ref.nick_key);
  return user == part->second.users.end() ? nullptr : &user->second;
}

const RemoteUser* GuildPresence::resolve_locked(const Tables& tables, std::string_view name) {
  const std::string lower = registry::name_key(name);
  if (auto ref = tables.visible.find(lower); ref != tables.visible.end()) {
    if (const RemoteUser* user = follow(tables, ref->second)) return user;
  }
  if (auto ref = tables.labels.find(lower); ref != tables.labels.end()) {
    if (const RemoteUser* user = follow(tables, ref->second)) return user;
  }
  auto parts = split_qualified(name);
  if (!parts) return nullptr;
  const std::string qualifier = registry::name_key(parts->second);
  for (const auto& [key, part] : tables.peers) {
    const bool named = registry::name_key(part.server_name) == qualifier ||
                       (part.abbreviation && registry::name_key(*part.abbreviation) == qualifier);
    if (!named) continue;
    auto user = part.users.find(registry::name_key(parts->first));
    return user == part.users.end() ? nullptr : &user->second;
  }
  return nullptr;
}

PresenceResult<std::vector<RemoteUser>> GuildPresence::begin_peer(std::string_view peer_key, std::uint64_t token,
                                                                  std::string_view server_name,
                                                                  std::optional<std::string> abbreviation) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  std::vector<RemoteUser> old;
  const std::string key(peer_key);
  if (auto part = (*tables)->peers.find(key); part != (*tables)->peers.end()) {
    for (auto& [nick, user] : part->second.users) {
      unindex(**tables, key, user);
      old.push_back(std::move(user));
    }
    (*tables)->peers.erase(part);
  }
  (*tables)->peers.emplace(key, PeerPart{std::string(server_name), std::move(abbreviation), {}, token});
  return old;
}

PresenceResult<std::vector<RemoteUser>> GuildPresence::end_peer(std::string_view peer_key, std::uint64_t token) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  std::vector<RemoteUser> old;
  const std::string key(peer_key);
  auto part = (*tables)->peers.find(key);
  if (part == (*tables)->peers.end() || part->second.token != token) return old;
  for (auto& [nick, user] : part->second.users) {
    unindex(**tables, key, user);
    old.push_back(std::move(user));
  }
  (*tables)->peers.erase(part);
  return old;
}

PresenceResult<UpsertOutcome> GuildPresence::upsert(std::string_view peer_key, std::uint64_t token,
                                                    const wire::UserOnline& message, bool reserved,
                                                    const NameTaken& taken) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  const std::string key(peer_key);
  auto part = (*tables)->peers.find(key);
  if (part == (*tables)->peers.end() || part->second.token != token) return UpsertStale{};
  PeerPart& peer = part->second;
  const std::string nick_key = registry::name_key(message.nick);
  RemoteUser fresh{key,     message.nick, message.client, std::nullopt,  std::nullopt,  message.login_time, {},
                   message.shared, message.hidden, message.level, message.speed};
  std::optional<RemoteUser> old;
  if (auto existing = peer.users.find(nick_key); existing != peer.users.end()) {
    if (existing->second.login_time == message.login_time && existing->second.nick == message.nick) {
      fresh.visible_name = existing->second.visible_name;
      fresh.label = existing->second.label;
      fresh.channels = existing->second.channels;
      existing->second = fresh;
      return UpsertUpdated{std::move(fresh)};
    }
    unindex(**tables, key, existing->second);
    old = std::move(existing->second);
    peer.users.erase(existing);
  }
  fresh.visible_name = choose_visible(**tables, peer, message.nick, std::nullopt, reserved, taken);
  if (fresh.visible_name) (*tables)->visible[registry::name_key(*fresh.visible_name)] = Ref{key, nick_key};
  std::string label = qualified(message.nick, peer.abbreviation ? *peer.abbreviation : peer.server_name);
  if (wire::is_valid_guild_token(label)) {
    (*tables)->labels[registry::name_key(label)] = Ref{key, nick_key};
    fresh.label = std::move(label);
  }
  peer.users[nick_key] = fresh;
  if (old) return UpsertReplaced{std::move(*old), std::move(fresh)};
  return UpsertInserted{std::move(fresh)};
}

PresenceResult<std::optional<RemoteUser>> GuildPresence::remove(std::string_view peer_key, std::uint64_t token,
                                                                std::string_view nick) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  const std::string key(peer_key);
  auto part = (*tables)->peers.find(key);
  if (part == (*tables)->peers.end() || part->second.token != token) return std::optional<RemoteUser>();
  auto user = part->second.users.find(registry::name_key(nick));
  if (user == part->second.users.end()) return std::optional<RemoteUser>();
  RemoteUser removed = std::move(user->second);
  part->second.users.erase(user);
  unindex(**tables, key, removed);
  return std::optional<RemoteUser>(std::move(removed));
}

PresenceResult<std::optional<RemoteUser>> GuildPresence::add_channel(std::string_view peer_key, std::uint64_t token,
                                                                     std::string_view nick,
                                                                     std::string_view channel_key,
                                                                     std::string_view channel_name) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  auto part = (*tables)->peers.find(std::string(peer_key));
  if (part == (*tables)->peers.end() || part->second.token != token) return std::optional<RemoteUser>();
  auto user = part->second.users.find(registry::name_key(nick));
  if (user == part->second.users.end()) return std::optional<RemoteUser>();
  if (!user->second.channels.emplace(std::string(channel_key), std::string(channel_name)).second) {
    return std::optional<RemoteUser>();
  }
  return std::optional<RemoteUser>(user->second);
}

PresenceResult<std::optional<std::pair<RemoteUser, std::string>>> GuildPresence::remove_channel(
    std::string_view peer_key, std::uint64_t token, std::string_view nick, std::string_view channel_key) {
  using Answer = std::optional<std::pair<RemoteUser, std::string>>;
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  auto part = (*tables)->peers.find(std::string(peer_key));
  if (part == (*tables)->peers.end() || part->second.token != token) return Answer();
  auto user = part->second.users.find(registry::name_key(nick));
  if (user == part->second.users.end()) return Answer();
  auto channel = user->second.channels.find(std::string(channel_key));
  if (channel == user->second.channels.end()) return Answer();
  std::string name = std::move(channel->second);
  user->second.channels.erase(channel);
  return Answer(std::make_pair(user->second, std::move(name)));
}

PresenceResult<std::optional<RemoteUser>> GuildPresence::find_peer_user(std::string_view peer_key,
                                                                        std::uint64_t token, std::string_view nick) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  auto part = (*tables)->peers.find(std::string(peer_key));
  if (part == (*tables)->peers.end() || part->second.token != token) return std::optional<RemoteUser>();
  auto user = part->second.users.find(registry::name_key(nick));
  if (user == part->second.users.end()) return std::optional<RemoteUser>();
  return std::optional<RemoteUser>(user->second);
}

PresenceResult<std::optional<RemoteUser>> GuildPresence::resolve(std::string_view name) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  const RemoteUser* user = resolve_locked(**tables, name);
  return user ? std::optional<RemoteUser>(*user) : std::nullopt;
}

features::PresenceAnswer GuildPresence::label_contains(std::string_view lower_name) {
  auto tables = tables_.lock();
  if (!tables) return features::PresenceAnswer::Poisoned;
  return (*tables)->labels.contains(std::string(lower_name)) ? features::PresenceAnswer::Present
                                                            : features::PresenceAnswer::Absent;
}

features::PresenceAnswer GuildPresence::visible_contains(std::string_view lower_name) {
  auto tables = tables_.lock();
  if (!tables) return features::PresenceAnswer::Poisoned;
  return (*tables)->visible.contains(std::string(lower_name)) ? features::PresenceAnswer::Present
                                                             : features::PresenceAnswer::Absent;
}

PresenceResult<std::vector<RemoteUser>> GuildPresence::peer_users(std::string_view peer_key) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  std::vector<RemoteUser> out;
  if (auto part = (*tables)->peers.find(std::string(peer_key)); part != (*tables)->peers.end()) {
    for (const auto& [nick, user] : part->second.users) out.push_back(user);
  }
  return out;
}

PresenceResult<std::vector<RemoteUser>> GuildPresence::channel_users(std::string_view channel_key) {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  std::vector<RemoteUser> out;
  for (const auto& [key, part] : (*tables)->peers) {
    for (const auto& [nick, user] : part.users) {
      if (user.channels.contains(std::string(channel_key))) out.push_back(user);
    }
  }
  return out;
}

PresenceResult<std::vector<RemoteUser>> GuildPresence::labelled_users() {
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  std::vector<RemoteUser> out;
  for (const auto& [key, part] : (*tables)->peers) {
    for (const auto& [nick, user] : part.users) {
      if (user.label) out.push_back(user);
    }
  }
  return out;
}

PresenceResult<std::optional<std::pair<RemoteUser, RemoteUser>>> GuildPresence::demote(
    std::string_view lower_visible, const NameTaken& taken) {
  using Answer = std::optional<std::pair<RemoteUser, RemoteUser>>;
  auto tables = tables_.lock();
  if (!tables) return std::unexpected(PresencePoisoned{});
  auto ref = (*tables)->visible.find(std::string(lower_visible));
  if (ref == (*tables)->visible.end()) return Answer();
  const Ref target = ref->second;
  auto part = (*tables)->peers.find(target.peer);
  if (part == (*tables)->peers.end()) return Answer();
  auto user = part->second.users.find(target.nick_key);
  if (user == part->second.users.end() || !user->second.visible_name) return Answer();
  if (registry::name_key(*user->second.visible_name) != registry::name_key(user->second.nick)) return Answer();
  RemoteUser old = user->second;
  (*tables)->visible.erase(ref);
  user->second.visible_name =
      choose_visible(**tables, part->second, user->second.nick, user->second.label, true, taken);
  if (user->second.visible_name) {
    (*tables)->visible[registry::name_key(*user->second.visible_name)] = target;
  }
  return Answer(std::make_pair(std::move(old), user->second));
}

}  // namespace brellix::guild
