// The users that guild peers report: per peer session, the users it
// announced (9010, 9011) with the shared channels they joined (9020, 9021),
// and two name indexes through which local users and commands find them:
// the visible name (the nick when free here, else nick(abbreviation) or
// nick(server)) and the label (the qualified form that names the user across
// peers). Every change carries its session's token: a late message of an
// ended session cannot touch the part of a newer session.
// One poisonable mutex over everything; each operation holds it for its
// whole duration and hands out copies. The name predicate runs under it
// (it takes the session registry's and the remote-user table's locks after
// it). Lock order: user ownership, then this table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "features/peering/guild_service.h"
#include "guild/wire/guild_wire.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::guild {

struct RemoteUser {
  std::string peer;  // the peer key
  std::string nick;  // as the peer sent it
  std::string client;
  std::optional<std::string> visible_name;
  std::optional<std::string> label;
  std::int64_t login_time = 0;
  std::map<std::string, std::string> channels;  // channel key to the name as sent
  std::uint32_t shared = 0;
  std::uint32_t hidden = 0;
  std::uint8_t level = 1;
  std::uint8_t speed = 0;

  bool is_hidden() const { return (hidden & 1u) != 0; }
  friend bool operator==(const RemoteUser&, const RemoteUser&) = default;
};

// The user as the command effects see it.
features::RemoteGuildUser to_effects_user(const RemoteUser& user);

struct PresencePoisoned {};
template <typename T>
using PresenceResult = std::expected<T, PresencePoisoned>;

// Whether a lower-cased name is taken on this server.
using NameTaken = std::function<bool(std::string_view lower_name)>;

struct UpsertInserted {
  RemoteUser user;
};
struct UpsertUpdated {
  RemoteUser user;
};
struct UpsertReplaced {
  RemoteUser old_user;
  RemoteUser user;
};
struct UpsertStale {};
using UpsertOutcome = std::variant<UpsertInserted, UpsertUpdated, UpsertReplaced, UpsertStale>;

class GuildPresence {
 public:
  // A fresh part for the peer; the users an older part held.
  PresenceResult<std::vector<RemoteUser>> begin_peer(std::string_view peer_key, std::uint64_t token,
                                                     std::string_view server_name,
                                                     std::optional<std::string> abbreviation);
  // The part's users when the token still owns it; else nothing.
  PresenceResult<std::vector<RemoteUser>> end_peer(std::string_view peer_key, std::uint64_t token);
  PresenceResult<UpsertOutcome> upsert(std::string_view peer_key, std::uint64_t token, const wire::UserOnline& user,
                                       bool reserved, const NameTaken& taken);
  PresenceResult<std::optional<RemoteUser>> remove(std::string_view peer_key, std::uint64_t token,
                                                   std::string_view nick);
  // The user after the change; none when nothing changed.
  PresenceResult<std::optional<RemoteUser>> add_channel(std::string_view peer_key, std::uint64_t token,
                                                        std::string_view nick, std::string_view channel_key,
                                                        std::string_view channel_name);
  // The user after the change and the channel name recorded at the join.
  PresenceResult<std::optional<std::pair<RemoteUser, std::string>>> remove_channel(std::string_view peer_key,
                                                                                   std::uint64_t token,
                                                                                   std::string_view nick,
                                                                                   std::string_view channel_key);
  PresenceResult<std::optional<RemoteUser>> find_peer_user(std::string_view peer_key, std::uint64_t token,
                                                           std::string_view nick);
  // Visible name, then label, then the qualified form nick(qualifier).
  PresenceResult<std::optional<RemoteUser>> resolve(std::string_view name);
  features::PresenceAnswer label_contains(std::string_view lower_name);
  features::PresenceAnswer visible_contains(std::string_view lower_name);
  PresenceResult<std::vector<RemoteUser>> peer_users(std::string_view peer_key);
  PresenceResult<std::vector<RemoteUser>> channel_users(std::string_view channel_key);
  PresenceResult<std::vector<RemoteUser>> labelled_users();
  // A user shown under its plain nick moves to a qualified name: the old
  // and the new copy, or none.
  PresenceResult<std::optional<std::pair<RemoteUser, RemoteUser>>> demote(std::string_view lower_visible,
                                                                          const NameTaken& taken);

 private:
  struct Ref {
    std::string peer;
    std::string nick_key;
  };
  struct PeerPart {
    std::string server_name;
    std::optional<std::string> abbreviation;
    std::unordered_map<std::string, RemoteUser> users;
    std::uint64_t token = 0;
  };
  struct Tables {
    std::unordered_map<std::string, PeerPart> peers;
    std::unordered_map<std::string, Ref> visible;
    std::unordered_map<std::string, Ref> labels;
  };

  static void unindex(Tables& tables, const std::string& peer_key, const RemoteUser& user);
  static std::optional<std::string> choose_visible(const Tables& tables, const PeerPart& part, std::string_view nick,
                                                   const std::optional<std::string>& own_label, bool alias,
                                                   const NameTaken& taken);
  static const RemoteUser* follow(const Tables& tables, const Ref& ref);
  static const RemoteUser* resolve_locked(const Tables& tables, std::string_view name);

  runtime::PoisonableMutex<Tables> tables_;
};

}  // namespace brellix::guild
