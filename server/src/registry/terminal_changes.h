// Changes of account-derived state on live terminals: level, registration
// and unregistration (written to every live terminal of the user and
// published), the cloak (published), the muzzle flag (compare-and-set, not
// published) and the chat-flood mute of each terminal. Refusals (not found,
// not permitted, target not below the actor, unchanged) are ordinary
// outcomes; `SessionRegistryError` is kept for poisoned locks, a refused
// lifecycle slot and a failed publication.
// Callers: command handlers, privileged operations, the executor and the
// relayed-message handler, after they changed the account store. Safe on
// any thread; each call holds the registry lock for one walk of the user's
// terminals and waits for publication only after releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "registry/session_registry.h"

namespace brellix::registry {

namespace level_outcome {
struct Changed {
  UserLevel old_level = 0;
  UserLevel new_level = 0;
  std::string nick;
  bool cloaked = false;
};
struct TargetNotBelowActor {};
struct ActorNotPermitted {};
struct TargetNotFound {};
}  // namespace level_outcome

using SetLevelOutcome = std::variant<level_outcome::Changed, level_outcome::TargetNotBelowActor,
                                     level_outcome::ActorNotPermitted, level_outcome::TargetNotFound>;

RegistryResult<SetLevelOutcome> set_terminal_level(SessionRegistry& registry, const std::optional<SessionKey>& actor,
                                                   const SessionKey& target, UserLevel actor_level,
                                                   UserLevel expected_level, UserLevel new_level,
                                                   const AccountId& account_id);

struct RegistrationApplied {
  LoginRecord identity;  // the target's, after the change
  std::optional<UserLevel> raised_from;
};

// Not found is an empty optional.
RegistryResult<std::optional<RegistrationApplied>> apply_registration_to_terminals(
    SessionRegistry& registry, const SessionKey& target, const std::optional<AccountId>& account_id, UserLevel level,
    bool muzzled);

enum class UnregisterRefusalKind : std::uint8_t {
  NotRegistered,
  TargetNotBelowActor,
  TargetNotFound,
  ActorNotPermitted,
  Registry
};
struct UnregisterRefusal {
  UnregisterRefusalKind kind = UnregisterRefusalKind::TargetNotFound;
  SessionRegistryError registry_error = SessionRegistryError::LockPoisoned;  // Registry only
};

std::expected<void, UnregisterRefusal> mark_terminals_unregistered(SessionRegistry& registry,
                                                                   const std::optional<SessionKey>& actor,
                                                                   const SessionKey& target, UserLevel actor_level);

// Cloak: request 0 uncloak, 1 cloak, 2 toggle.
namespace cloak_outcome {
struct Changed {
  std::string nick;
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};
struct Unchanged {};
struct NotPermitted {};
struct NotFound {};
}  // namespace cloak_outcome
using CloakOutcome =
    std::variant<cloak_outcome::Changed, cloak_outcome::Unchanged, cloak_outcome::NotPermitted, cloak_outcome::NotFound>;

RegistryResult<CloakOutcome> set_terminal_cloak(SessionRegistry& registry, const SessionKey& target,
                                                std::uint8_t request);

enum class MuzzleOutcome : std::uint8_t { Changed, Unchanged, Mismatch };

RegistryResult<MuzzleOutcome> set_terminal_muzzle_flag(SessionRegistry& registry, const SessionKey& target,
                                                       bool expected, bool muzzled);

struct ChatFloodPolicy {
  std::uint32_t window_seconds = 60;
  std::uint32_t same_message_count = 10;
  std::uint32_t total_message_count = 60;
  std::uint32_t mute_minutes = 10;
  bool enabled = true;
};

enum class FloodVerdict : std::uint8_t { Allowed, StillMuted, MutedNow };

RegistryResult<bool> terminal_mute_outlasts(SessionRegistry& registry, const SessionKey& target,
                                            runtime::SteadyTime now);
RegistryResult<bool> clear_user_mutes(SessionRegistry& registry, const SessionKey& target, runtime::SteadyTime now);
RegistryResult<FloodVerdict> check_chat_flood(SessionRegistry& registry, const SessionKey& target,
                                              std::string channel, std::string text, const ChatFloodPolicy& policy,
                                              runtime::SteadyTime now);

}  // namespace brellix::registry
