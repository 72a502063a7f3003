// The changes of live state that privileged operations make besides the
// account store: a user's level, registration, muzzle and cloak on the
// local terminals and in the remote-user table, and the channel member
// records that follow a level change. The running server's implementation
// works on the session registry and the channel registry
// (features/command/registry_live_user_changes.h). It stays an interface
// because the operations' handling of a channel step that fails between two
// calls (a lock poisoned meanwhile) can only be driven through another one.
// Implementations are safe on any thread and never wait: each call takes the
// registry's or the channel registry's lock in their own order and releases
// it before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/fanout.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "registry/terminal.h"

namespace brellix::features {

// Membership notifications prepared under the channel lock and delivered
// after the change (`registry::deliver_grouped_frames`).
using MembershipNotifications = std::vector<registry::TerminalDelivery>;

class LiveUserChanges {
 public:
  virtual ~LiveUserChanges() = default;

  // The channels of a local terminal in join order; nothing on failure.
  virtual std::optional<std::vector<std::string>> list_session_channels(const registry::SessionKey& key) = 0;
  // Re-evaluates the user's memberships for a new level (a channel whose
  // minimum level the user no longer reaches is left); the notifications to
  // deliver once the level is set, or nothing on failure.
  virtual std::optional<MembershipNotifications> refresh_channels_after_level_change(
      const registry::SessionKey& key, const std::vector<std::string>& channels, registry::UserLevel old_level,
      registry::UserLevel new_level) = 0;
  // The same for a user of a linked server, known by its record (no
  // session of its own here).
  virtual std::optional<MembershipNotifications> refresh_remote_channels_after_level_change(
      const registry::RemoteUserRecord& user, const std::vector<std::string>& channels, registry::UserLevel old_level,
      registry::UserLevel new_level) = 0;
  // The level written into the user's channel member records.
  virtual bool project_member_level(const registry::SessionKey& key, registry::UserLevel level) = 0;
  // The level written into every live terminal of the user; the previous
  // level, or nothing when the terminal is gone or a lock is poisoned.
  virtual std::optional<registry::UserLevel> set_terminal_level(const registry::SessionKey& key,
                                                                registry::UserLevel level) = 0;
  // False when the table's lock is poisoned.
  virtual bool set_remote_user_level(std::string_view name, std::uint64_t level) = 0;
  // The registration written into every live terminal of the user.
  virtual bool apply_registration_to_terminals(const registry::SessionKey& key, registry::UserLevel level) = 0;

  // The registered state of the user's live terminals cleared; false when
  // refused or a lock is poisoned.
  virtual bool mark_terminals_unregistered(const registry::SessionKey& key, registry::UserLevel actor_level) = 0;
  virtual bool mark_remote_user_unregistered(std::string_view name, registry::UserLevel actor_level,
                                             const std::optional<registry::OwningLink>& actor_origin) = 0;

  // Compare-and-set of the muzzle flag of the user's live terminals; true
  // when it changed.
  virtual bool set_terminal_muzzle_flag(const registry::SessionKey& key, bool expected, bool muzzled) = 0;
  // True when a live terminal of the user is under a timed mute that lasts
  // beyond `now_unix`.
  virtual bool terminal_mute_outlasts(const registry::SessionKey& key, std::uint64_t now_unix) = 0;
  // Clears the timed mutes of the user's terminals; true when one was cleared.
  virtual bool clear_user_mutes(const registry::SessionKey& key, std::uint64_t now_unix) = 0;
  // Compare-and-set on the record of a user of a linked server that `owner`
  // still owns; true when set.
  virtual bool set_remote_user_muzzle_flag(std::string_view name, const registry::OwningLink& owner, bool expected,
                                           bool muzzled) = 0;

  // The session's channel memberships follow a new cloak state; the
  // notifications to deliver (none for no change), or nothing on failure.
  virtual std::optional<MembershipNotifications> apply_cloak_to_memberships(const registry::SessionKey& key,
                                                                            bool cloaked) = 0;
  // The same for a user of a linked server in the given channels.
  virtual std::optional<MembershipNotifications> apply_remote_cloak_to_memberships(
      const registry::RemoteUserRecord& user, const std::vector<std::string>& channels, bool cloaked) = 0;
};

}  // namespace brellix::features
