// One terminal's own settings and marks: its user mode, its hotlist, the
// ports of a registered login, and the user's ignore list (each terminal
// keeps its own; a change replaces the shared list, so holders of the old
// one keep seeing it unchanged). None touches the user's other terminals,
// queues a summary or waits for publication.
// Callers: the command executor and the ignore and hotlist commands. Safe
// on any thread; each call is one short section under the registry lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "registry/session_registry.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

struct LevelAndMode {
  std::uint64_t user_mode = 0;
  UserLevel level = 0;
};

RegistryResult<std::optional<LevelAndMode>> read_terminal_level_and_mode(SessionRegistry& registry,
                                                                         const SessionKey& target);

namespace user_mode_outcome {
struct Changed {
  std::string nick;
  std::uint64_t user_mode = 0;
  std::optional<AccountId> account_id;
  std::uint8_t mode_wallop = 0;
};
struct Unchanged {};
struct NotFound {};
}  // namespace user_mode_outcome
using UserModeOutcome =
    std::variant<user_mode_outcome::Changed, user_mode_outcome::Unchanged, user_mode_outcome::NotFound>;

// Privileged categories count only for a terminal at Moderator or above.
RegistryResult<UserModeOutcome> apply_terminal_user_mode(SessionRegistry& registry, const SessionKey& target,
                                                         std::string_view tokens);

enum class HotlistAdd : std::uint8_t { Added, AlreadyListed, HotlistFull, NotFound };
enum class HotlistRemove : std::uint8_t { Removed, NotListed, NotFound };

// `limit` 0: no limit; Moderators and above have none either.
RegistryResult<HotlistAdd> add_hotlist_entry(SessionRegistry& registry, const SessionKey& target, std::string key,
                                             std::string name, std::uint16_t limit);
RegistryResult<HotlistRemove> remove_hotlist_entry(SessionRegistry& registry, const SessionKey& target,
                                                   std::string_view key);
RegistryResult<void> record_terminal_connection_ports(SessionRegistry& registry, const SessionKey& target,
                                                      std::uint16_t remote_port, std::uint16_t local_port,
                                                      bool whois);

// Hotlist checks.
struct HotlistWatcher {
  UserLevel level = 0;
  std::string nick;
  std::string given_name;
  SessionKey key;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
RegistryResult<bool> user_hotlist_contains(SessionRegistry& registry, std::string_view name_key,
                                           std::string_view watched_key);
RegistryResult<std::vector<HotlistWatcher>> collect_hotlist_watchers(SessionRegistry& registry,
                                                                     std::string_view watched_key);

enum class IgnoreOutcome : std::uint8_t { Added = 0, AlreadyIgnored = 1, Removed = 2, NotIgnored = 3, LimitReached = 4 };

RegistryResult<IgnoreOutcome> add_ignored_name(SessionRegistry& registry, const SessionKey& target,
                                               std::string name_key, std::optional<std::uint64_t> limit);
RegistryResult<IgnoreOutcome> remove_ignored_name(SessionRegistry& registry, const SessionKey& target,
                                                  std::string_view name_key);
RegistryResult<std::uint64_t> clear_ignore_list(SessionRegistry& registry, const SessionKey& target);
RegistryResult<IgnoreList> ignore_list_of_session(SessionRegistry& registry, const SessionKey& target);
// Whether any committed terminal of user A ignores B (B in any letter case).
RegistryResult<bool> user_ignores_name(SessionRegistry& registry, std::string_view a_name_key,
                                       std::string_view b_name);

}  // namespace brellix::registry
