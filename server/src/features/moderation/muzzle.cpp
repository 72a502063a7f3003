#include "features/moderation/muzzle.h"

#include <chrono>

#include "features/accounts/account_operations.h"
#include "features/command/category_notices.h"
#include "features/moderation/kill.h"
#include "features/moderation/level_names.h"
#include "features/moderation/live_user_changes.h"
#include "features/moderation/operation_steps.h"
#include "observability/event_line.h"
#include "persistence/accounts/user_listing.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

using texts::Key;

constexpr std::int64_t kMuzzledBit = 0x1;

std::uint64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

struct Target {
  std::optional<registry::SessionKey> local;
  std::string nick;
  std::uint64_t level = 0;
  std::optional<registry::OwningLink> owner;
};

// Nothing for "not online"; `failed` on a registry failure.
std::optional<Target> resolve(const CommandRuntime& runtime, std::string_view name, bool& failed) {
  failed = true;
  if (!runtime.egress) return std::nullopt;
  auto resolved = runtime.egress->resolve_named_target(name);
  if (!resolved) return std::nullopt;
  failed = false;
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved)) {
    std::string nick = local->target.snapshot ? local->target.snapshot->identity().nick.str() : std::string(name);
    return Target{local->target.key, std::move(nick), local->level, std::nullopt};
  }
  if (auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved)) {
    return Target{std::nullopt, remote->nick, remote->level, remote->owner};
  }
  return std::nullopt;
}

void tell_target_terminals(const CommandRuntime& runtime, std::string_view nick, bool muzzled,
                           std::string_view reason) {
  auto terminals = runtime.registry->snapshot_user_terminals(registry::name_key(nick));
  if (!terminals) {
    observability::write_event_line("BRELLIX_USER_MUZZLE_DEGRADED target-terminals error={}",
                                    registry::describe(terminals.error()));
    return;
  }
  bool all_told = true;
  for (const auto& terminal : *terminals) {
    bool told = false;
    if (auto bytes = texts::render_muzzle_target_notice_bytes(runtime.locale, muzzled, reason,
                                                              terminal.identity().encoding)) {
      if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) {
        registry::OutboundItem item = registry::AddressedFramesItem{terminal.key_copy, terminal.open_flag(),
                                                                    registry::EncodedFrames{std::move(*frame)}};
        told = registry::push_outbound(terminal.egress, std::move(item)) == registry::PushOutcome::Queued;
      }
    }
    all_told = all_told && told;
  }
  if (!all_told) observability::write_event_line("BRELLIX_USER_MUZZLE_DEGRADED target-notice");
}

}  // namespace

runtime::Awaitable<MuzzleOutcome> muzzle_user(PrivilegedCommand command) {
  std::optional<MuzzleOutcome> result;
  const auto& runtime = command.runtime;
  std::optional<protocol::MuzzleCommand> parsed;
  std::string target_name;
  std::optional<Target> target;
  std::optional<persistence::RegisteredAccount> account;
  bool current = false;
  bool muzzling = false;
  do {
    if (command.actor_level < registry::kLevelModerator) {
      result = MuzzleOutcome{refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding))};
      break;
    }
    if (command.message) {
      auto message = protocol::parse_muzzle(*command.message);
      if (message) parsed.emplace(std::move(*message));
    }
    std::optional<std::string> decoded;
    if (parsed) decoded = protocol::decode_text(parsed->target.view(), command.encoding);
    if (!decoded) {
      result = MuzzleOutcome{refuse_with(command, texts::render_user_kill_invalid_arguments_bytes(runtime.locale, command.encoding))};
      break;
    }
    target_name = std::move(*decoded);
    const bool toggle = parsed->action == protocol::MuzzleAction::Invert;
    bool failed = false;
    target = resolve(runtime, target_name, failed);
    if (failed) {
      result = MuzzleOutcome{PrivilegedOutcome::failed()};
      break;
    }
    if (toggle && !target) {
      result = MuzzleOutcome{refuse_with(command, texts::render_no_such_user_bytes(runtime.locale, command.encoding))};
      break;
    }
    auto looked_up = co_await lookup_registered_account(runtime, target_name);
    if (!looked_up) {
      result = MuzzleOutcome{PrivilegedOutcome::failed()};
      break;
    }
    account = std::move(*looked_up);
    const bool stored_bit = account && (account->state_bits & kMuzzledBit) != 0;
    bool terminal_flag = false;
    if (!target) {
      if (!account) {
        result = MuzzleOutcome{refuse_with(command, texts::render_no_such_user_bytes(runtime.locale, command.encoding))};
        break;
      }
      current = stored_bit;
    } else if (!target->local) {
      auto again = runtime.egress->remote_users().lookup_remote_user(target->nick);
      if (!again || !*again || (*again)->owning_link() != *target->owner) {
        result = MuzzleOutcome{PrivilegedOutcome::failed()};
        break;
      }
      current = ((*again)->flags & 0x1) != 0;
    } else {
      auto brief = runtime.registry->summarize_session(*target->local);
      if (!brief || !*brief || !runtime.live_changes) {
        result = MuzzleOutcome{PrivilegedOutcome::failed()};
        break;
      }
      terminal_flag = (*brief)->muzzled;
      // A timed flood mute counts as muzzled.
      current = terminal_flag || runtime.live_changes->terminal_mute_outlasts(*target->local, unix_now());
    }
    switch (parsed->action) {
      case protocol::MuzzleAction::Muzzle: muzzling = true; break;
      case protocol::MuzzleAction::Unmuzzle: muzzling = false; break;
      case protocol::MuzzleAction::Invert: muzzling = !current; break;
    }
    if (muzzling) {
      std::int64_t level = target ? static_cast<std::int64_t>(target->level) : account->level;
      if (level < 0 || static_cast<std::uint64_t>(level) >= command.actor_level) {
        result = MuzzleOutcome{refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding))};
        break;
      }
    }
    if (muzzling == current) {
      result = MuzzleOutcome{refuse_with(command, texts::render_muzzle_state_error_bytes(runtime.locale, muzzling, command.encoding)), current};
      break;
    }
    if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                 command.actor_origin)) {
      result = MuzzleOutcome{PrivilegedOutcome::failed()};
      break;
    }
    if (target && !target->local) {
      if (!runtime.live_changes ||
          !runtime.live_changes->set_remote_user_muzzle_flag(target->nick, *target->owner, current, muzzling)) {
        result = MuzzleOutcome{PrivilegedOutcome::failed()};
        break;
      }
    } else if (target) {
      bool changed = false;
      if (terminal_flag != muzzling) {
        changed = runtime.live_changes->set_terminal_muzzle_flag(*target->local, terminal_flag, muzzling);
      }
      if (!muzzling) changed = runtime.live_changes->clear_user_mutes(*target->local, unix_now()) || changed;
      if (!changed) {
        result = MuzzleOutcome{PrivilegedOutcome::failed()};
        break;
      }
    }
    if (account && stored_bit != muzzling) {
      auto written = co_await compare_and_set_muzzled_bit(runtime, account->id, stored_bit, muzzling);
      if (written && *written) {
        if (!command.actor_origin) send_reply_line(runtime, target_name);
      } else if (target) {
        observability::write_event_line("BRELLIX_USER_MUZZLE_DEGRADED persistence");
      } else {
        result = MuzzleOutcome{PrivilegedOutcome::failed()};
        break;
      }
    }

    auto reason = command_reason(parsed->payload, command.encoding);
    auto record = observability::new_admin_action(
        muzzling ? observability::NoticeKind::Muzzle : observability::NoticeKind::MuzzleClear,
        observability::NoticeSourceKind::Actor, command.actor_name, target_name);
    if (muzzling) observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
    send_muzzle_notice(runtime,
                       texts::render_muzzle_notice(runtime.locale, command.actor_name, target_name, muzzling, reason),
                       std::move(record));

    // A command that came from a link is never relayed again.
    auto relay = read_link_relay(runtime);
    if (relay && !command.actor_origin) {
      bool broadcast_failed = co_await relay->broadcast_privileged_command(
          muzzling ? 622 : 623, command.actor_name, parsed->payload, command.encoding, !command.actor.is_local());
      if (broadcast_failed) observability::write_event_line("BRELLIX_USER_MUZZLE_DEGRADED link-broadcast");
    }
    if (target && target->local) tell_target_terminals(runtime, target->nick, muzzling, reason);
    result = MuzzleOutcome{PrivilegedOutcome::completed(), muzzling};
  } while (false);
  co_return std::move(*result);
}

namespace {

// The administration's muzzle command of `type` (622, 623 or 8108) for
// `name`, as the console user: the new state.
runtime::Awaitable<std::expected<bool, AdminActionError>> admin_muzzle(CommandRuntime runtime, std::string name,
                                                                       std::uint16_t type) {
  std::expected<bool, AdminActionError> result = std::unexpected(AdminActionError::Unavailable);
  auto console = read_console_name(runtime);
  if (!console.empty() && fits_one_field(name)) {
    PrivilegedCommand command;
    command.runtime = std::move(runtime);
    command.actor = CommandActor::remote();
    command.actor_name = std::move(console);
    command.actor_level = registry::kLevelConsole;
    command.encoding = protocol::Encoding::Utf8;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(quote_field_if_spaced(name))};
    auto outcome = co_await muzzle_user(std::move(command));
    auto mapped = admin_result_of(outcome.outcome);
    if (mapped) {
      result = outcome.muzzled;
    } else {
      result = std::unexpected(mapped.error());
    }
  } else if (!console.empty()) {
    result = std::unexpected(AdminActionError::Rejected);
  }
  co_return result;
}

}  // namespace

runtime::Awaitable<std::expected<bool, AdminActionError>> toggle_muzzle(CommandRuntime runtime, std::string name) {
  return admin_muzzle(std::move(runtime), std::move(name), 8108);
}

runtime::Awaitable<std::expected<bool, AdminActionError>> set_muzzle_for_admin(CommandRuntime runtime,
                                                                               std::string name, bool muzzled) {
  return admin_muzzle(std::move(runtime), std::move(name), muzzled ? 622 : 623);
}

runtime::Awaitable<PrivilegedOutcome> unregister_user(PrivilegedCommand command) {
  std::optional<PrivilegedOutcome> outcome;
  const auto& runtime = command.runtime;
  std::optional<protocol::TargetCommand> parsed;
  std::string target_name;
  std::optional<Target> target;
  std::vector<LinkAttachedUser> attached;
  std::optional<persistence::RegisteredAccount> account;
  std::shared_ptr<LinkedServersPort> relay;
  bool self = false;
  // Every reply is an error frame (404), only to a live local actor admitting ERROR.
  bool replies = false;
  if (command.actor.is_local() && runtime.registry) {
    auto brief = runtime.registry->summarize_session(*command.actor.session);
    replies = brief && *brief && !(*brief)->mode_error;
  }
  auto refuse = [&](const texts::Payload& bytes) {
    PrivilegedOutcome refused{{}, OutcomeCode::Refused};
    if (!replies) return refused;
    if (bytes) {
      if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) refused.replies.push_back(std::move(*frame));
    }
    return refused;
  };
  auto denied_with_alias = [&] {
    return refuse(texts::render_unregister_permission_denied_bytes(runtime.locale, runtime.server_alias, true,
                                                                   command.encoding));
  };
  auto protected_link = [&](std::int64_t level, std::string_view name) -> std::optional<PrivilegedOutcome> {
    if (command.actor_origin || level < registry::kLevelAdmin) return std::nullopt;
    const auto* entry = find_link_attached(attached, name);
    if (!entry) return std::nullopt;
    return refuse(texts::render_unregister_protected_link_bytes(
        runtime.locale, level_display_name(runtime, static_cast<std::uint8_t>(std::min<std::int64_t>(level, 5))), name,
        entry->host_name, entry->console_name, command.encoding));
  };
  do {
    if (command.actor_level < registry::kLevelModerator) {
      outcome = denied_with_alias();
      break;
    }
    if (command.message) {
      auto message = protocol::parse_8124(*command.message);
      if (message) parsed.emplace(std::move(*message));
    }
    std::optional<std::string> decoded;
    if (parsed) decoded = protocol::decode_text(parsed->target.view(), command.encoding);
    if (!decoded) {
      outcome = refuse(texts::render_share_invalid_arguments_bytes(runtime.locale, command.encoding));
      break;
    }
    target_name = std::move(*decoded);
    self = registry::name_key(target_name) == registry::name_key(command.actor_name);
    relay = read_link_relay(runtime);
    if (relay && !command.actor_origin) attached = co_await relay->list_link_attached_users();
    bool failed = false;
    target = resolve(runtime, target_name, failed);
    if (failed) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    if (self) target.reset();
    if (target) {
      if (target->level >= command.actor_level) {
        outcome = denied_with_alias();
        break;
      }
      if (auto refused = protected_link(static_cast<std::int64_t>(target->level), target->nick)) {
        outcome = std::move(*refused);
        break;
      }
    }
    auto looked_up = co_await lookup_registered_account(runtime, target_name);
    if (!looked_up) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    account = std::move(*looked_up);
    if (account) {
      if (account->level < 0 || static_cast<std::uint64_t>(account->level) >= command.actor_level) {
        outcome = refuse(texts::render_permission_denied_body_bytes(runtime.locale, command.encoding));
        break;
      }
      if (auto refused = protected_link(account->level, account->username)) {
        outcome = std::move(*refused);
        break;
      }
    } else if (!target) {
      if (command.actor_origin && runtime.egress) {
        // A user of a linked server hears it through its link.
        bool failed_actor = false;
        auto actor = resolve(runtime, command.actor_name, failed_actor);
        if (actor && !actor->local && actor->owner == command.actor_origin) {
          if (auto bytes = texts::render_no_such_user_bytes(runtime.locale, command.encoding)) {
            (void)runtime.egress->deliver(runtime.egress->recipients_of_user(registry::name_key(actor->nick)),
                                          protocol::error_message(std::move(*bytes)));
          }
        }
      }
      outcome = PrivilegedOutcome{{}, OutcomeCode::Refused};
      break;
    }
    if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                 command.actor_origin)) {
      outcome = PrivilegedOutcome::failed();
      break;
    }
    if (account) {
      auto removal = co_await clear_registration_presence(runtime, account->id);
      if (removal != PresenceRemoval::Removed) {
        observability::write_event_line("BRELLIX_UNREGISTER_DEGRADED account-state");
        outcome = PrivilegedOutcome::failed();
        break;
      }
    }
    if (target) {
      // Not registered (or already unregistered) counts as accepted.
      bool accepted = runtime.live_changes &&
                      (target->local ? runtime.live_changes->mark_terminals_unregistered(*target->local,
                                                                                        command.actor_level)
                                     : runtime.live_changes->mark_remote_user_unregistered(
                                           target->nick, command.actor_level, command.actor_origin));
      if (!accepted) {
        outcome = PrivilegedOutcome::failed();
        break;
      }
    }
    // A command that came from a link is never relayed again.
    if (relay && !command.actor_origin) {
      bool broadcast_failed = co_await relay->broadcast_privileged_command(8124, command.actor_name, parsed->payload,
                                                                          command.encoding, false);
      if (broadcast_failed) observability::write_event_line("BRELLIX_UNREGISTER_DEGRADED link-broadcast");
    }
    auto reason = command_reason(parsed->payload, command.encoding);
    auto record = observability::new_admin_action(observability::NoticeKind::Unregister,
                                                  observability::NoticeSourceKind::Actor, command.actor_name,
                                                  target_name);
    observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
    send_level_wallop(runtime, texts::render_unregister_wallop(runtime.locale, command.actor_name, target_name, reason),
                      std::move(record));
    outcome = PrivilegedOutcome::completed();
  } while (false);
  co_return std::move(*outcome);
}

runtime::Awaitable<std::expected<void, AdminActionError>> unregister_account_by_id(CommandRuntime runtime,
                                                                                   persistence::Blob account_id) {
  std::expected<void, AdminActionError> result = std::unexpected(AdminActionError::Unavailable);
  std::optional<std::string> name;
  bool found = false;
  if (runtime.login_auth && runtime.database) {
    auto call = [database = runtime.database, id = std::move(account_id)]()
        -> registry::StoreResult<std::optional<std::string>> {
      auto read = persistence::registered_username_by_id(*database, id);
      if (!read) return std::unexpected(registry::StoreFailure{persistence::persistence_error_detail(read.error())});
      return std::move(*read);
    };
    auto read = co_await runtime.login_auth->run_store_call(std::move(call));
    if (read) {
      found = true;
      name = std::move(*read);
    }
  }
  auto console = read_console_name(runtime);
  if (!found || console.empty()) {
    result = std::unexpected(AdminActionError::Unavailable);
  } else if (!name) {
    result = std::unexpected(AdminActionError::NotFound);
  } else if (!fits_one_field(*name)) {
    result = std::unexpected(AdminActionError::Rejected);
  } else {
    PrivilegedCommand command;
    command.runtime = std::move(runtime);
    command.actor = CommandActor::remote();
    command.actor_name = std::move(console);
    command.actor_level = registry::kLevelConsole;
    command.encoding = protocol::Encoding::Utf8;
    command.message = protocol::Message{8124, protocol::SharedBytes::copy_of(quote_field_if_spaced(*name))};
    auto outcome = co_await unregister_user(std::move(command));
    result = admin_result_of(outcome);
  }
  co_return result;
}

}  // namespace brellix::features
