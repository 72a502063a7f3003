#include "features/moderation/set_user_level.h"

#include <algorithm>
#include <chrono>

#include "features/accounts/accounts.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/live_user_changes.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

using texts::Key;

std::int64_t unix_seconds_since_epoch() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(seconds.count(), 0);
}

// The target as resolved before the wait for the account.
struct OnlineTarget {
  std::optional<registry::SessionKey> local;
  std::string nick;
  std::uint64_t level = 0;
  std::optional<registry::OwningLink> owner;
};

// A set user level (606) as read: the target's name and the level it is to have.
struct LevelArguments {
  protocol::TargetValueCommand parsed;
  std::string target_name;
  std::uint8_t new_level = 0;
};

PrivilegedOutcome permission_denied(const PrivilegedCommand& command) {
  return refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding));
}

// The refusal of a change that would touch a user of `level` attached to a
// linked server's console.
PrivilegedOutcome protected_link_refusal(const PrivilegedCommand& command, std::uint8_t level, std::string_view name,
                                      const LinkAttachedUser& entry) {
  return refuse_with(command, texts::render_unregister_protected_link_bytes(
                                  command.runtime.locale, level_display_name(command.runtime, level), name,
                                  entry.host_name, entry.console_name, command.encoding));
}

// Checks the actor's rights and reads the command; the refusal otherwise. A
// new level must be below the actor's.
std::expected<LevelArguments, PrivilegedOutcome> read_level_command(const PrivilegedCommand& command) {
  if (command.actor_level < registry::kLevelModerator) return std::unexpected(permission_denied(command));
  std::optional<protocol::TargetValueCommand> parsed;
  if (command.message) {
    auto message = protocol::parse_606(*command.message);
    if (message) parsed.emplace(std::move(*message));
  }
  std::optional<std::string> decoded_target;
  std::optional<std::string> decoded_level;
  if (parsed) {
    decoded_target = protocol::decode_text(parsed->target.view(), command.encoding);
    if (decoded_target) decoded_level = protocol::decode_text(parsed->value.view(), command.encoding);
  }
  if (!decoded_target || !decoded_level) {
    return std::unexpected(refuse_with(
        command, texts::render_set_user_level_invalid_arguments_bytes(command.runtime.locale, command.encoding)));
  }
  auto level = parse_level_word(*decoded_level);
  if (!level) {
    return std::unexpected(refuse_with(
        command, texts::render_invalid_level_bytes(command.runtime.locale, *decoded_level, command.encoding)));
  }
  if (*level >= command.actor_level) return std::unexpected(permission_denied(command));
  return LevelArguments{std::move(*parsed), std::move(*decoded_target), *level};
}

// The user online under the name, if any; a registry failure is answered
// as `failed`.
std::expected<std::optional<OnlineTarget>, PrivilegedOutcome> resolve_online_target(const CommandRuntime& runtime,
                                                                                  const std::string& target_name) {
  if (!runtime.egress) return std::unexpected(PrivilegedOutcome::failed());
  auto resolved = runtime.egress->resolve_named_target(target_name);
  if (!resolved) return std::unexpected(PrivilegedOutcome::failed());
  std::optional<OnlineTarget> online;
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved)) {
    online = OnlineTarget{local->target.key,
                          local->target.snapshot ? local->target.snapshot->identity().nick.str() : target_name,
                          local->level, std::nullopt};
  } else if (auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved)) {
    online = OnlineTarget{std::nullopt, remote->nick, remote->level, remote->owner};
  }
  return online;
}

// Checks the online target against the actor and the linked servers' console
// users, then looks it up again after the wait for the links: its channels
// while it is still there at the level resolved; the refusal or `failed`
// otherwise.
std::expected<std::vector<std::string>, PrivilegedOutcome> recheck_online_target(
    const PrivilegedCommand& command, const OnlineTarget& online, std::uint8_t new_level,
    const std::vector<LinkAttachedUser>& attached) {
  const auto& runtime = command.runtime;
  if (online.level >= command.actor_level) return std::unexpected(permission_denied(command));
  if (!command.actor_origin && online.level >= registry::kLevelAdmin && new_level != registry::kLevelElite) {
    if (const auto* entry = find_link_attached(attached, online.nick)) {
      return std::unexpected(
          protected_link_refusal(command, static_cast<std::uint8_t>(online.level), online.nick, *entry));
    }
  }
  if (online.local) {
    auto snapshot = runtime.registry->snapshot_session(*online.local);
    if (snapshot && *snapshot && (*snapshot)->is_open() && (*snapshot)->identity().level == online.level &&
        runtime.live_changes) {
      auto listed = runtime.live_changes->list_session_channels(*online.local);
      if (listed) return std::move(*listed);
    }
  } else {
    auto again = runtime.egress->remote_users().lookup_remote_user(online.nick);
    if (again && *again && (*again)->owning_link() == *online.owner && (*again)->level == online.level) {
      auto listed = runtime.egress->remote_users().list_remote_user_channels(online.nick);
      if (listed) return std::move(*listed);
    }
  }
  return std::unexpected(PrivilegedOutcome::failed());
}

// The rules on the stored account: a user who is not online needs one, below
// the actor's level; an administrator or above attached to a linked server's
// console keeps its level unless made Elite, and nobody attached there is
// made an administrator or the console. The refusal, or nothing.
std::optional<PrivilegedOutcome> refuse_by_account(const PrivilegedCommand& command, const LevelArguments& arguments,
                                                bool online,
                                                const std::optional<persistence::RegisteredAccount>& account,
                                                const std::vector<LinkAttachedUser>& attached) {
  const bool has_origin = command.actor_origin.has_value();
  const std::uint8_t new_level = arguments.new_level;
  if (!online) {
    if (!account) {
      return refuse_with(command,
                         texts::render_set_user_level_no_such_user_bytes(command.runtime.locale, command.encoding));
    }
    if (account->level < 0 || static_cast<std::uint64_t>(account->level) >= command.actor_level) {
      return permission_denied(command);
    }
    if (!has_origin && account->level >= registry::kLevelAdmin && new_level != registry::kLevelElite) {
      if (const auto* entry = find_link_attached(attached, account->username)) {
        return protected_link_refusal(command, static_cast<std::uint8_t>(account->level), account->username, *entry);
      }
    }
  }
  if (!has_origin && (new_level == registry::kLevelAdmin || new_level == registry::kLevelConsole)) {
    if (const auto* entry = find_link_attached(attached, arguments.target_name)) {
      return protected_link_refusal(command, new_level, account ? account->username : arguments.target_name, *entry);
    }
  }
  return std::nullopt;
}

// The account: an existing one changes its level only while it still has
// the level looked up; an online user without one is registered as it is,
// with the credential it logged in with, so that its next login finds it.
runtime::Awaitable<bool> store_level(PrivilegedCommand command, std::optional<persistence::RegisteredAccount> account,
                                     std::optional<OnlineTarget> online, std::uint8_t new_level) {
  const auto& runtime = command.runtime;
  bool written = false;
  if (account) {
    written = co_await write_account_level(runtime, account->id, account->level, new_level, command.actor_name);
  } else {
    auto request = online->local ? registration_of_local_user(runtime, *online->local)
                                 : registration_of_remote_user(runtime, online->nick, *online->owner);
    auto id = persistence::new_account_id();
    if (request && id) {
      request->new_id = *id;
      request->level = new_level;
      request->created_by = command.actor_name;
      request->last_set_by = command.actor_name;
      request->last_seen = unix_seconds_since_epoch();
      written = co_await write_account_registration(runtime, std::move(*request));
    }
  }
  co_return written;
}

// The live terminals (or the linked server's user record) take the level;
// false when the user is no longer there.
bool apply_live_level(const CommandRuntime& runtime, const OnlineTarget& online, std::uint8_t new_level,
                      std::optional<MembershipNotifications> notifications) {
  bool live_updated = false;
  if (online.local) {
    live_updated = runtime.live_changes->set_terminal_level(*online.local, new_level).has_value();
    if (live_updated && !runtime.live_changes->project_member_level(*online.local, new_level)) {
      observability::write_event_line("BRELLIX_SET_USER_LEVEL_DEGRADED channel-member-level-projection");
    }
  } else {
    live_updated = runtime.live_changes && runtime.live_changes->set_remote_user_level(online.nick, new_level);
  }
  if (!live_updated) return false;
  if (notifications) (void)registry::deliver_grouped_frames(std::move(*notifications));
  return true;
}

// The LEVEL notice; `server_initiated`: it names the server as the actor.
void announce_level_change(const PrivilegedCommand& command, const std::string& target_name, std::uint8_t new_level,
                           bool server_initiated) {
  const auto& runtime = command.runtime;
  auto level_name = level_display_name(runtime, new_level);
  std::string text;
  std::optional<observability::AdminActionRecord> record;
  if (server_initiated) {
    text = texts::render_level1(runtime.locale, runtime.server_name, target_name, level_name, new_level);
    record = observability::new_admin_action_with_level(observability::NoticeKind::LevelChange,
                                                        observability::NoticeSourceKind::Server,
                                                        runtime.server_name, target_name, level_name, new_level);
  } else {
    text = texts::render_user_level_changed_wallop(runtime.locale, command.actor_name, target_name, level_name,
                                                   new_level);
    record = observability::new_admin_action_with_level(observability::NoticeKind::LevelChange,
                                                        observability::NoticeSourceKind::Actor,
                                                        command.actor_name, target_name, level_name, new_level);
  }
  send_level_wallop(runtime, text, std::move(record));
}

}  // namespace

runtime::Awaitable<PrivilegedOutcome> set_user_level(PrivilegedCommand command, bool server_initiated) {
  const auto& runtime = command.runtime;
  const bool has_origin = command.actor_origin.has_value();
  auto arguments = read_level_command(command);
  if (!arguments) co_return std::move(arguments.error());
  const std::string& target_name = arguments->target_name;
  const std::uint8_t new_level = arguments->new_level;

  auto relay = read_link_relay(runtime);
  auto resolved = resolve_online_target(runtime, target_name);
  if (!resolved) co_return std::move(resolved.error());
  std::optional<OnlineTarget> online = std::move(*resolved);
  std::vector<LinkAttachedUser> attached;
  if (!has_origin && relay) attached = co_await relay->list_link_attached_users();

  std::vector<std::string> channels;
  if (online) {
    auto listed = recheck_online_target(command, *online, new_level, attached);
    if (!listed) co_return std::move(listed.error());
    channels = std::move(*listed);
  }

  auto looked_up = co_await lookup_registered_account(runtime, target_name);
  if (!looked_up) co_return PrivilegedOutcome::failed();
  auto account = std::move(*looked_up);
  if (auto refusal = refuse_by_account(command, *arguments, online.has_value(), account, attached)) {
    co_return std::move(*refusal);
  }
  if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                               command.actor_origin)) {
    co_return PrivilegedOutcome::failed();
  }
  // A cloaked user crossing level 2 appears to or leaves the non-operators
  // of its channels, here or on a linked server alike; a refresh that fails
  // costs those frames, not the level change.
  std::optional<MembershipNotifications> notifications;
  if (online) {
    const auto old_level = static_cast<registry::UserLevel>(std::min<std::uint64_t>(online->level, 5));
    if (online->local) {
      notifications =
          runtime.live_changes->refresh_channels_after_level_change(*online->local, channels, old_level, new_level);
      if (!notifications) observability::write_event_line("BRELLIX_SET_USER_LEVEL_DEGRADED channel-visibility");
    } else if (runtime.live_changes) {
      auto record = runtime.egress->remote_users().lookup_remote_user(online->nick);
      if (record && *record && (*record)->owning_link() == *online->owner) {
        notifications =
            runtime.live_changes->refresh_remote_channels_after_level_change(**record, channels, old_level, new_level);
      }
      if (!notifications) observability::write_event_line("BRELLIX_SET_USER_LEVEL_DEGRADED channel-visibility");
    }
  }

  bool written = co_await store_level(command, std::move(account), online, new_level);
  if (!written) co_return PrivilegedOutcome::failed();
  if (online && !apply_live_level(runtime, *online, new_level, std::move(notifications))) {
    co_return PrivilegedOutcome::failed();
  }
  if (!has_origin) send_reply_line(runtime, target_name);
  // A command that came from a link is never relayed again.
  if (relay && !has_origin) {
    bool broadcast_failed = co_await relay->broadcast_privileged_command(606, command.actor_name,
                                                                        arguments->parsed.payload, command.encoding,
                                                                        has_origin);
    if (broadcast_failed) observability::write_event_line("BRELLIX_SET_USER_LEVEL_DEGRADED link-broadcast");
  }
  announce_level_change(command, target_name, new_level, server_initiated);
  co_return PrivilegedOutcome::completed();
}

runtime::Awaitable<std::expected<void, AdminActionError>> set_user_level_for_admin(CommandRuntime runtime,
                                                                                   std::string target,
                                                                                   std::uint8_t level) {
  std::expected<void, AdminActionError> result = std::unexpected(AdminActionError::Unavailable);
  auto console = read_console_name(runtime);
  if (!runtime.settings || console.empty()) {
    result = std::unexpected(AdminActionError::Unavailable);
  } else if (!fits_one_field(target)) {
    // The name could not travel as one field of the set-level payload.
    result = std::unexpected(AdminActionError::Rejected);
  } else {
    PrivilegedCommand command;
    command.runtime = std::move(runtime);
    command.actor = CommandActor::remote();
    command.actor_name = std::move(console);
    command.actor_level = registry::kLevelConsole;
    command.encoding = protocol::Encoding::Utf8;
    auto payload = quote_field_if_spaced(target) + " " + std::to_string(level);
    command.message = protocol::Message{606, protocol::SharedBytes::copy_of(payload)};
    auto outcome = co_await set_user_level(std::move(command), false);
    result = admin_result_of(outcome);
  }
  co_return result;
}

}  // namespace brellix::features
