#include "effects/kill.h"

#include "effects/account_operations.h"
#include "effects/category_notices.h"
#include "effects/level_names.h"
#include "effects/multi_login.h"
#include "effects/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"

namespace brellix::effects {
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
    std::string nick = local->target.snapshot ? local->target.snapshot->identity().nick : std::string(name);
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
    registry::signal_close(target.close_signal);
    return;
  }
  registry::FramesThenCloseItem item{target.key_copy, target.open_flag,
                                     registry::EncodedFrames{std::move(notice->frame)}};
  (void)registry::push_outbound(target.egress, std::move(item), {.reserved = std::move(notice->permit)});
}

bool contains_name(const std::vector<LinkAttachedUser>& users, std::string_view name) {
  return find_link_attached(users, name) != nullptr;
}

}  // namespace

std::string command_reason(const protocol::SharedBytes& payload, protocol::Encoding encoding) {
  auto range = protocol::locate_field(payload.view(), 1);
  if (!range) return {};
  auto decoded = protocol::decode_text(range->in(payload.view()), encoding);
  return decoded ? std::move(*decoded) : std::string();
}

runtime::Awaitable<CommandOutcome> kill_user(PrivilegedCommand command) {
  std::optional<CommandOutcome> outcome;
  const auto& runtime = command.runtime;
  std::optional<protocol::TargetCommand> parsed;
  std::string target_name;
  std::shared_ptr<LinkCommandRelay> relay;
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
      outcome = CommandOutcome::failed();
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
      outcome = CommandOutcome::failed();
      break;
    }
    if (target->local) {
      others = list_other_terminals(runtime, *target->local);
      auto fresh = local_at_level(runtime, *target->local, target->level);
      if (!fresh) {
        outcome = CommandOutcome::failed();
        break;
      }
      notice = prepare_notice(runtime, *fresh, [&](protocol::Encoding encoding) {
        return texts::payload_of(protocol::encode_text(render_text(runtime, Key::USER_KILL_TARGET), encoding));
      });
      if (!notice) observability::write_event_line("BRELLIX_USER_KILL_DEGRADED target-notice");
    } else if (!remote_unchanged(runtime, *target)) {
      outcome = CommandOutcome::failed();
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
    outcome = CommandOutcome::completed();
  } while (false);
  co_return std::move(*outcome);
}

runtime::Awaitable<CommandOutcome> nuke_user(PrivilegedCommand command) {
  std::optional<CommandOutcome> outcome;
  const auto& runtime = command.runtime;
  std::optional<protocol::TargetCommand> parsed;
  std::string target_name;
  std::shared_ptr<LinkCommandRelay> relay;
  std::optional<ResolvedTarget> target;
  std::vector<LinkAttachedUser> attached;
  bool was_online = false;
  // The nuke replies only to a live local actor whose mode admits ERROR.
  auto refuse = [&](const texts::Payload& payload) {
    if (!command.actor.is_local()) return CommandOutcome{{}, OutcomeCode::Refused};
    return refuse_with(command, payload);
  };
  auto denied_with_alias = [&] {
    return refuse(texts::render_user_nuke_permission_denied_bytes(runtime.locale, runtime.server_alias, true,
                                                                  command.encoding));
  };
  do {
    if (command.actor_level < registry::kLevelModerator) {
      outcome = denied_with_alias();
      break;
    }
    if (command.message) {
      auto message = protocol::parse_611(*command.message);
      if (message) parsed.emplace(std::move(*message));
    }
    std::optional<std::string> decoded;
    if (parsed) decoded = protocol::decode_text(parsed->target.view(), command.encoding);
    if (!decoded) {
      outcome = refuse(texts::render_user_kill_invalid_arguments_bytes(runtime.locale, command.encoding));
      break;
    }
    target_name = std::move(*decoded);
    const bool self = registry::name_key(target_name) == registry::name_key(command.actor_name);
    relay = read_link_relay(runtime);
    if (command.actor.is_local() && relay) attached = co_await relay->list_link_attached_users();
    bool failed = false;
    target = resolve_target(runtime, target_name, failed);
    if (failed) {
      outcome = CommandOutcome::failed();
      break;
    }
    if (target && !self) {
      was_online = true;
      if (target->level >= command.actor_level) {
        outcome = denied_with_alias();
        break;
      }
      if ((target->level == registry::kLevelAdmin || target->level == registry::kLevelElite) &&
          command.actor.is_local()) {
        if (const auto* entry = find_link_attached(attached, target->nick)) {
          outcome = refuse(texts::render_unregister_protected_link_bytes(
              runtime.locale, level_display_name(runtime, static_cast<std::uint8_t>(target->level)), target->nick, entry->host_name,
              entry->console_name, command.encoding));
          break;
        }
      }
      std::optional<registry::SessionSnapshot> fresh;
      if (target->local) {
        fresh = local_at_level(runtime, *target->local, target->level);
        if (!fresh) {
          outcome = CommandOutcome::failed();
          break;
        }
      } else if (!remote_unchanged(runtime, *target)) {
        outcome = CommandOutcome::failed();
        break;
      }
      if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                   command.actor_origin)) {
        outcome = CommandOutcome::failed();
        break;
      }
      std::vector<registry::SessionSnapshot> others;
      if (target->local) others = list_other_terminals(runtime, *target->local);
      if (relay && !command.actor_origin) {
        bool broadcast_failed = co_await relay->broadcast_privileged_command(
            611, command.actor_name, parsed->payload, command.encoding, !command.actor.is_local());
        if (broadcast_failed) observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED link-broadcast");
      }
      if (fresh && fresh->identity().level != registry::kLevelConsole) {
        auto notice = prepare_notice(
            runtime, *fresh, [&](protocol::Encoding encoding) { return texts::render_user_nuke_target_bytes(runtime.locale, encoding); });
        if (!notice) observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED target-notice");
        close_with_prepared(*fresh, std::move(notice));
        recheck_user_terminals_after_nuke(runtime, others, false);
      }
    }

    auto looked_up = co_await lookup_registered_account(runtime, target_name);
    if (!looked_up) {
      observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-lookup: {}",
                                      registry::describe(looked_up.error()));
      outcome = CommandOutcome::failed();
      break;
    }
    if (auto& account = *looked_up) {
      if (account->level < 0 || static_cast<std::uint64_t>(account->level) >= command.actor_level) {
        outcome = refuse(texts::render_permission_denied_body_bytes(runtime.locale, command.encoding));
        break;
      }
      if ((account->level == registry::kLevelAdmin || account->level == registry::kLevelElite) &&
          command.actor.is_local()) {
        if (const auto* entry = find_link_attached(attached, account->username)) {
          outcome = refuse(texts::render_unregister_protected_link_bytes(
              runtime.locale, level_display_name(runtime, static_cast<std::uint8_t>(account->level)), account->username, entry->host_name,
              entry->console_name, command.encoding));
          break;
        }
      }
      if (!was_online && command.actor.is_local()) {
        if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                     command.actor_origin)) {
          outcome = CommandOutcome::failed();
          break;
        }
        if (relay) {
          bool broadcast_failed = co_await relay->broadcast_privileged_command(611, command.actor_name,
                                                                              parsed->payload, command.encoding, false);
          if (broadcast_failed) observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED link-broadcast");
        }
      }
      if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                   command.actor_origin)) {
        outcome = CommandOutcome::failed();
        break;
      }
      auto removal = co_await clear_registration_presence(runtime, account->id);
      if (removal == PresenceRemoval::Unavailable) {
        observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-state: {}",
                                        registry::describe(registry::LoginAuthError::VerifierUnavailable));
        outcome = CommandOutcome::failed();
        break;
      }
      if (removal == PresenceRemoval::NotRemoved) {
        observability::write_event_line("BRELLIX_USER_NUKE_DEGRADED account-state: {}",
                                        registry::describe(registry::LoginAuthError::Storage));
        outcome = CommandOutcome::failed();
        break;
      }
    } else if (!was_online) {
      outcome = CommandOutcome{{}, OutcomeCode::Refused};
      break;
    } else if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                        command.actor_origin)) {
      outcome = CommandOutcome::failed();
      break;
    }

    auto reason = command_reason(parsed->payload, command.encoding);
    auto text = texts::render_user_nuke_wallop(runtime.locale, command.actor_name, target_name, reason);
    auto record = observability::new_admin_action(observability::NoticeKind::Nuke,
                                                  observability::NoticeSourceKind::Actor, command.actor_name,
                                                  target_name);
    observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
    send_ghost_notice(runtime, text, std::move(record));
    outcome = CommandOutcome::completed();
  } while (false);
  co_return std::move(*outcome);
}

}  // namespace brellix::effects
