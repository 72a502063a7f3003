#include "features/accounts/unregister_user.h"

#include "features/accounts/account_operations.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/live_user_changes.h"
#include "features/command/online_target.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "persistence/accounts/user_listing.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"

namespace brellix::features {

runtime::Awaitable<PrivilegedOutcome> unregister_user(PrivilegedCommand command) {
  std::optional<PrivilegedOutcome> outcome;
  const auto& runtime = command.runtime;
  std::optional<protocol::TargetCommand> parsed;
  std::string target_name;
  std::optional<OnlineTarget> target;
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
    target = resolve_online_target(runtime, target_name, failed);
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
        auto actor = resolve_online_target(runtime, command.actor_name, failed_actor);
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
