#include "features/moderation/muzzle.h"

#include <chrono>

#include "features/accounts/accounts.h"
#include "features/command/category_notices.h"
#include "features/command/online_target.h"
#include "features/moderation/kill.h"
#include "features/command/level_names.h"
#include "features/command/live_user_changes.h"
#include "features/command/operation_steps.h"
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
  std::optional<OnlineTarget> target;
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
    target = resolve_online_target(runtime, target_name, failed);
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

}  // namespace brellix::features
