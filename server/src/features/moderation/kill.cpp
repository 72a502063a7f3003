#include "features/moderation/kill.h"

#include "features/accounts/accounts.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/multi_login.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"

namespace brellix::features {
namespace {

using texts::Key;

struct ResolvedTarget {
  std::optional<registry::SessionKey> local;
  std::string nick;
  std::uint64_t level = 0;
  std::optional<registry::OwningLink> owner;
};

// Nothing: not online. A registry failure is answered as `failed`.
std::optional<ResolvedTarget> resolve_target(const CommandRuntime& runtime, std::string_view name, bool& failed) {
  failed = false;
  if (!runtime.egress) {
    failed = true;
    return std::nullopt;
  }
  auto resolved = runtime.egress->resolve_named_target(name);
  if (!resolved) {
    failed = true;
    return std::nullopt;
  }
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved)) {
    std::string nick = local->target.snapshot ? local->target.snapshot->identity().nick.str() : std::string(name);
    return ResolvedTarget{local->target.key, std::move(nick), local->level, std::nullopt};
  }
  if (auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved)) {
    return ResolvedTarget{std::nullopt, remote->nick, remote->level, remote->owner};
  }
  return std::nullopt;
}

// The live terminal at the checked level, or nothing.
std::optional<registry::SessionSnapshot> local_at_level(const CommandRuntime& runtime, const registry::SessionKey& key,
                                                        std::uint64_t level) {
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot || !(*snapshot)->is_open() || (*snapshot)->identity().level != level) {
    return std::nullopt;
  }
  return std::move(**snapshot);
}

bool remote_unchanged(const CommandRuntime& runtime, const ResolvedTarget& target) {
  auto again = runtime.egress->remote_users().lookup_remote_user(target.nick);
  return again && *again && (*again)->owning_link() == *target.owner && (*again)->level == target.level;
}

// The notice frame for the target, and a slot kept for it in the target's
// queue; nothing when either cannot be had.
struct PreparedNotice {
  registry::OutboundPermit permit;
  protocol::SharedBytes frame;
};

// The notice's payload is rendered for the target: `render` takes the target's
// raw-text flag.
template <typename Render>
std::optional<PreparedNotice> prepare_notice(const CommandRuntime& runtime, const registry::SessionSnapshot& target,
                                             Render render) {
  const texts::Payload bytes = render(target.identity().encoding);
  if (!bytes) return std::nullopt;
  auto frame = protocol::error_frame(bytes->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  auto permit = registry::try_reserve_outbound(target.egress);
  if (!permit) return std::nullopt;
  return PreparedNotice{std::move(*permit), std::move(*frame)};
}

void close_with_prepared(const registry::SessionSnapshot& target, std::optional<PreparedNotice> notice) {
  if (!notice) {
    registry::signal_close(target.close_signal());
    return;
  }
  registry::FramesThenCloseItem item{target.key_copy, target.open_flag(),
                                     registry::EncodedFrames{std::move(notice->frame)}};
  (void)registry::push_outbound(target.egress, std::move(item), registry::OutboundClass::Notice,
                                std::move(notice->permit));
}

bool contains_name(const std::vector<LinkAttachedUser>& users, std::string_view name) {
  return find_link_attached(users, name) != nullptr;
}

}  // namespace

runtime::Awaitable<PrivilegedOutcome> kill_user(PrivilegedCommand command) {
  std::optional<PrivilegedOutcome> outcome;
  const auto& runtime = command.runtime;
  std::optional<protocol::TargetCommand> parsed;
  std::string target_name;
  std::shared_ptr<LinkedServersPort> relay;
  std::optional<ResolvedTarget> target;
  std::vector<LinkAttachedUser> attached;
  std::vector<registry::SessionSnapshot> others;
  std::optional<PreparedNotice> notice;
  do {
    if (command.actor_level < registry::kLevelModerator) {
      outcome = refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding));
      break;
    }
    if (command.message) {
      auto message = protocol::parse_610(*command.message);
      if (message) parsed.emplace(std::move(*message));
    }
    std::optional<std::string> decoded;
    if (parsed) decoded = protocol::decode_text(parsed->target.view(), command.encoding);
    if (!decoded) {
      outcome = refuse_with(command, texts::render_user_kill_invalid_arguments_bytes(runtime.locale, command.encoding));
      break;
    }
    target_name = std::move(*decoded);
    relay = read_link_relay(runtime);
    bool failed = false;
    target = resolve_target(runtime, target_name, failed);
    if (failed) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    if (!target) {
      outcome = refuse_with(command, texts::render_offline2_bytes(runtime.locale, target_name, command.encoding));
      break;
    }
    if (target->level >= command.actor_level) {
      outcome = refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding));
      break;
    }
    if (target->level == registry::kLevelElite && relay) {
      attached = co_await relay->list_link_attached_users();
      if (contains_name(attached, target->nick)) {
        outcome = refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding));
        break;
      }
    }
    if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                 command.actor_origin)) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    if (target->local) {
      others = list_other_terminals(runtime, *target->local);
      auto fresh = local_at_level(runtime, *target->local, target->level);
      if (!fresh) {
        outcome = PrivilegedOutcome::failed();
        break;
      }
      notice = prepare_notice(runtime, *fresh, [&](protocol::Encoding encoding) {
        return texts::payload_of(protocol::encode_text(render_text(runtime, Key::USER_KILL_TARGET), encoding));
      });
      if (!notice) observability::write_event_line("BRELLIX_USER_KILL_DEGRADED target-notice");
    } else if (!remote_unchanged(runtime, *target)) {
      outcome = PrivilegedOutcome::failed();
      break;
    }

    auto reason = command_reason(parsed->payload, command.encoding);
    auto text = texts::render_user_kill_wallop(runtime.locale, command.actor_name, target->nick, reason);
    auto record = observability::new_admin_action(observability::NoticeKind::Kill,
                                                  observability::NoticeSourceKind::Actor, command.actor_name,
                                                  target->nick);
    observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
    send_ghost_notice(runtime, text, std::move(record));

    // A kill that came from a link is never relayed again; a remote target
    // is disconnected only by its own server.
    if (relay && !command.actor_origin) {
      bool broadcast_failed = co_await relay->broadcast_privileged_command(
          610, command.actor_name, parsed->payload, command.encoding, !command.actor.is_local());
      if (broadcast_failed) observability::write_event_line("BRELLIX_USER_KILL_DEGRADED link-broadcast");
    }

    if (target->local && target->level != registry::kLevelConsole) {
      recheck_user_terminals(runtime, others, true, static_cast<registry::UserLevel>(target->level));
      if (auto fresh = local_at_level(runtime, *target->local, target->level)) {
        remember_terminal_address(runtime, *fresh);
        close_with_prepared(*fresh, std::move(notice));
      }
    }
    outcome = PrivilegedOutcome::completed();
  } while (false);
  co_return std::move(*outcome);
}

namespace {

// A nuke (611) as read: the name of the user (or account) to nuke.
struct NukeArguments {
  protocol::TargetCommand parsed;
  std::string target_name;
};

// The nuke replies only to a live local actor whose mode admits ERROR.
PrivilegedOutcome nuke_refusal(const PrivilegedCommand& command, const texts::Payload& payload) {
  if (!command.actor.is_local()) return PrivilegedOutcome{{}, OutcomeCode::Refused};
  return refuse_with(command, payload);
}

PrivilegedOutcome nuke_denied(const PrivilegedCommand& command) {
  const auto& runtime = command.runtime;
  return nuke_refusal(command, texts::render_user_nuke_permission_denied_bytes(runtime.locale, runtime.server_alias,
                                                                               true, command.encoding));
}

// The refusal to nuke a user of `level` attached to a linked server's
// console.
PrivilegedOutcome nuke_protected_refusal(const PrivilegedCommand& command, std::uint8_t level, std::string_view name,
                                      const LinkAttachedUser& entry) {
  const auto& runtime = command.runtime;
  return nuke_refusal(command, texts::render_unregister_protected_link_bytes(runtime.locale,
                                                                             level_display_name(runtime, level), name,
                                                                             entry.host_name, entry.console_name,
                                                                             command.encoding));
}

bool actor_still_matches(const PrivilegedCommand& command) {
  return target_identity_matches(command.runtime, command.actor, command.actor_name, command.actor_level,
                                 command.actor_origin);
}

// Checks the actor's rights and reads the command; the refusal otherwise.
std::expected<NukeArguments, PrivilegedOutcome> read_nuke_command(const PrivilegedCommand& command) {
  if (command.actor_level < registry::kLevelModerator) return std::unexpected(nuke_denied(command));
  std::optional<protocol::TargetCommand> parsed;
  if (command.message) {
    auto message = protocol::parse_611(*command.message);
    if (message) parsed.emplace(std::move(*message));
  }
  std::optional<std::string> decoded;
  if (parsed) decoded = protocol::decode_text(parsed->target.view(), command.encoding);
  if (!decoded) {
    return std::unexpected(
        nuke_refusal(command, texts::render_user_kill_invalid_arguments_bytes(command.runtime.locale, command.encoding)));
  }
  return NukeArguments{std::move(*parsed), std::move(*decoded)};
}

// Checks the online target against the actor and the linked servers'
// console users, and looks it up again: its live terminal (none for a linked
// server's user); the refusal or `failed` otherwise.
std::expected<std::optional<registry::SessionSnapshot>, PrivilegedOutcome> recheck_nuke_target(
    const PrivilegedCommand& command, const ResolvedTarget& target, const std::vector<LinkAttachedUser>& attached) {
  const auto& runtime = command.runtime;
  if (target.level >= command.actor_level) return std::unexpected(nuke_denied(command));
  if ((target.level == registry::kLevelAdmin || target.level == registry::kLevelElite) && command.actor.is_local()) {
    if (const auto* entry = find_link_attached(attached, target.nick)) {
      return std::unexpected(
          nuke_protected_refusal(command, static_cast<std::uint8_t>(target.level), target.nick, *entry));
    }
  }
  std::optional<registry::SessionSnapshot> fresh;
  if (target.local) {
    fresh = local_at_level(runtime, *target.local, target.level);
    if (!fresh) return std::unexpected(PrivilegedOutcome::failed());
  } else if (!remote_unchanged(runtime, target)) {
    return std::unexpected(PrivilegedOutcome::failed());
  }
  if (!actor_still_matches(command)) return std::unexpected(PrivilegedOutcome::failed());
  return fresh;
}

// The nuked user's last notice and disconnection, with its other terminals
// checked again; the console is never disconnected.
void disconnect_nuked(const CommandRuntime& runtime, const std::optional<registry::SessionSnapshot>& fresh,
                      const std::vector<registry::SessionSnapshot>& others) {
  if (!fresh || fresh->identity().level == registry::kLevelConsole) return;
  auto notice = prepare_notice(runtime, *fresh, [&](protocol::Encoding encoding) {
    return texts::render_user_nuke_target_bytes(runtime.locale, encoding);
  });
  if (!notice) observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED target-notice");
  close_with_prepared(*fresh, std::move(notice));
  recheck_user_terminals_after_nuke(runtime, others, false);
}

runtime::Awaitable<void> relay_nuke(std::shared_ptr<LinkedServersPort> relay, std::string actor_name,
                                    protocol::SharedBytes payload, protocol::Encoding encoding, bool has_origin) {
  bool broadcast_failed = co_await relay->broadcast_privileged_command(611, actor_name, payload, encoding, has_origin);
  if (broadcast_failed) observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED link-broadcast");
}

// The account's rules: below the actor's level, and not an administrator or
// Elite attached to a linked server's console. The refusal, or nothing.
std::optional<PrivilegedOutcome> refuse_account_nuke(const PrivilegedCommand& command,
                                                  const persistence::RegisteredAccount& account,
                                                  const std::vector<LinkAttachedUser>& attached) {
  if (account.level < 0 || static_cast<std::uint64_t>(account.level) >= command.actor_level) {
    return nuke_refusal(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding));
  }
  if ((account.level == registry::kLevelAdmin || account.level == registry::kLevelElite) && command.actor.is_local()) {
    if (const auto* entry = find_link_attached(attached, account.username)) {
      return nuke_protected_refusal(command, static_cast<std::uint8_t>(account.level), account.username, *entry);
    }
  }
  return std::nullopt;
}

// The account's registration goes. `relay_first`: a local actor's nuke of a
// user who was not online reaches the linked servers here. Nothing when the
// registration went, else `failed`.
runtime::Awaitable<std::optional<PrivilegedOutcome>> remove_nuked_registration(PrivilegedCommand command,
                                                                            persistence::Blob account_id,
                                                                            std::shared_ptr<LinkedServersPort> relay,
                                                                            protocol::SharedBytes payload,
                                                                            bool relay_first) {
  std::optional<PrivilegedOutcome> failure;
  do {
    if (relay_first) {
      if (!actor_still_matches(command)) {
        failure = PrivilegedOutcome::failed();
        break;
      }
      if (relay) co_await relay_nuke(relay, command.actor_name, payload, command.encoding, false);
    }
    if (!actor_still_matches(command)) {
      failure = PrivilegedOutcome::failed();
      break;
    }
    auto removal = co_await clear_registration_presence(command.runtime, account_id);
    if (removal == PresenceRemoval::Unavailable) {
      observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-state: {}",
                                      registry::describe(registry::LoginAuthError::VerifierUnavailable));
      failure = PrivilegedOutcome::failed();
      break;
    }
    if (removal == PresenceRemoval::NotRemoved) {
      observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-state: {}",
                                      registry::describe(registry::LoginAuthError::Storage));
      failure = PrivilegedOutcome::failed();
      break;
    }
  } while (false);
  co_return failure;
}

void announce_nuke(const PrivilegedCommand& command, const std::string& target_name,
                   const protocol::SharedBytes& payload) {
  const auto& runtime = command.runtime;
  auto reason = command_reason(payload, command.encoding);
  auto text = texts::render_user_nuke_wallop(runtime.locale, command.actor_name, target_name, reason);
  auto record = observability::new_admin_action(observability::NoticeKind::Nuke,
                                                observability::NoticeSourceKind::Actor, command.actor_name,
                                                target_name);
  observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
  send_ghost_notice(runtime, text, std::move(record));
}

}  // namespace

runtime::Awaitable<PrivilegedOutcome> nuke_user(PrivilegedCommand command) {
  std::optional<PrivilegedOutcome> outcome;
  const auto& runtime = command.runtime;
  do {
    auto arguments = read_nuke_command(command);
    if (!arguments) {
      outcome = std::move(arguments.error());
      break;
    }
    const protocol::SharedBytes& payload = arguments->parsed.payload;
    const std::string& target_name = arguments->target_name;
    const bool self = registry::name_key(target_name) == registry::name_key(command.actor_name);
    auto relay = read_link_relay(runtime);
    std::vector<LinkAttachedUser> attached;
    if (command.actor.is_local() && relay) attached = co_await relay->list_link_attached_users();
    bool failed = false;
    auto target = resolve_target(runtime, target_name, failed);
    if (failed) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    const bool was_online = target && !self;
    if (was_online) {
      auto fresh = recheck_nuke_target(command, *target, attached);
      if (!fresh) {
        outcome = std::move(fresh.error());
        break;
      }
      std::vector<registry::SessionSnapshot> others;
      if (target->local) others = list_other_terminals(runtime, *target->local);
      if (relay && !command.actor_origin) {
        co_await relay_nuke(relay, command.actor_name, payload, command.encoding, !command.actor.is_local());
      }
      disconnect_nuked(runtime, *fresh, others);
    }

    auto looked_up = co_await lookup_registered_account(runtime, target_name);
    if (!looked_up) {
      observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-lookup: {}",
                                      registry::describe(looked_up.error()));
      outcome = PrivilegedOutcome::failed();
      break;
    }
    if (auto& account = *looked_up) {
      if (auto refusal = refuse_account_nuke(command, *account, attached)) {
        outcome = std::move(*refusal);
        break;
      }
      const bool relay_first = !was_online && command.actor.is_local();
      auto failure = co_await remove_nuked_registration(command, account->id, relay, payload, relay_first);
      if (failure) {
        outcome = std::move(*failure);
        break;
      }
    } else if (!was_online) {
      outcome = PrivilegedOutcome{{}, OutcomeCode::Refused};
      break;
    } else if (!actor_still_matches(command)) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    announce_nuke(command, target_name, payload);
    outcome = PrivilegedOutcome::completed();
  } while (false);
  co_return std::move(*outcome);
}

}  // namespace brellix::features
