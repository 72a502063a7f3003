#include <utility>

#include <boost/asio/this_coro.hpp>

#include "features/accounts/accounts.h"
#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/wallops.h"
#include "features/moderation/moderation.h"
#include "features/server_admin/server_admin_commands.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/friends.h"
#include "protocol/private_messages.h"
#include "protocol/scalars.h"
#include "settings/store/snapshot_load.h"
#include <string.h>

#include "observability/audit.h"
#include "observability/recorders.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

struct NotLoaded {};

// `remoteAdminOk` and the stored administrator credential.
struct RebootSettings {
  bool allowed = false;
  std::optional<std::string> password_hash;
};

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The audit row of the action, then its operation event; a failed write is
// the given event line.
runtime::Awaitable<void> write_audit(Execution execution, std::string actor, observability::AuditAction action,
                                     std::string target, std::string_view failure_line) {
  const auto& runtime = execution.runtime;
  if (!runtime.database || !runtime.login_auth) co_return;
  auto call = [database = runtime.database, actor, action, target]() {
    return observability::append_audit_event(*database, actor, action, target, observability::AuditOutcome::Success,
                                             "{}");
  };
  auto run = runtime.login_auth->run_store_call(std::move(call));
  auto written = co_await std::move(run);
  if (!written) {
    observability::write_event_line(std::string(failure_line));
    co_return;
  }
  observability::record_audit_recorded_event(runtime.operation_log, actor, action, target,
                                             observability::AuditOutcome::Success);
}

}  // namespace

CommandResult run_restart_server(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelElite) co_return permission_denied_text(execution, command, me.mode_error);
  if (const auto& process = execution.services.commands.process) {
    auto audit = write_audit(execution, me.nick.str(), observability::AuditAction::ServerRestart, "server-process",
                             "BRELLIX_SELF_RESTART_DEGRADED audit-write-failed");
    co_await std::move(audit);
    if (!(*process)->request_restart()) observability::write_event_line("BRELLIX_SELF_RESTART_DEGRADED already-stopping");
  }
  co_return session_command::FrameList{};
}

CommandResult run_host_reboot(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  // The typed password lives only in this command: it is dropped with it and
  // reaches no line or record.
  auto payload = std::move(command.message.payload);
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (!runtime.database || !runtime.login_auth) co_return session_command::FrameList{};
  auto load = [database = runtime.database]() -> std::expected<RebootSettings, NotLoaded> {
    auto record = settings::load_settings_snapshot(*database);
    if (!record) return std::unexpected(NotLoaded{});
    return RebootSettings{record->settings.remote_admin_ok, record->settings.remote_admin_password_hash};
  };
  auto loading = runtime.login_auth->run_store_call(std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return session_command::FrameList{};
  if (!loaded->allowed || me.level < registry::kLevelElite) {
    co_return permission_denied_text(execution, command, me.mode_error);
  }
  auto text = protocol::decode_text(payload.view(), command.encoding);
  std::string password;
  if (text) {
    const auto start = text->find_first_not_of(" \t\r\n");
    if (start != std::string::npos) password = text->substr(start, text->find_first_of(" \t\r\n", start) - start);
    wipe(*text);
  }
  if (password.empty() || !loaded->password_hash) co_return session_command::FrameList{};
  auto verify = [hash = *loaded->password_hash, password = std::move(password)]() mutable -> registry::LoginAuthResult<bool> {
    auto matched = persistence::verify_password_hash(hash, password);
    wipe(password);
    return matched && *matched;
  };
  auto work = runtime.login_auth->run_password_work(std::move(verify));
  auto verified = co_await std::move(work);
  // A wrong password is silent.
  if (!verified || !*verified) co_return session_command::FrameList{};
  if (const auto& process = execution.services.commands.process) {
    auto audit = write_audit(execution, me.nick.str(), observability::AuditAction::ServerReboot, "host-os",
                             "BRELLIX_FORCED_REBOOT_DEGRADED audit-write-failed");
    co_await std::move(audit);
    if (!(*process)->request_host_reboot()) {
      observability::write_event_line("BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=refused");
    }
  }
  co_return session_command::FrameList{};
}

CommandResult run_friends(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) co_return session_command::FrameList{};
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  const bool quiet = me.mode_error;
  if (me.level < registry::kLevelAdmin) {
    if (quiet) co_return session_command::FrameList{};
    co_return permission_denied_text(execution, command, false);
  }
  const auto* request = command.parsed ? std::get_if<protocol::FriendsCommand>(&*command.parsed) : nullptr;
  // A malformed request (nothing, or add and remove without a name) answers
  // nothing; an unknown word answers its usage.
  if (!request || request->kind == protocol::FriendsCommand::Kind::Unknown) {
    if (!request || quiet) co_return session_command::FrameList{};
    const auto key = command.reply_route ? texts::Key::FRIENDS_USAGE : texts::Key::WRONG_NUMBER_OF_ARGUMENTS;
    co_return route_text(execution, command, false, protocol_text(execution, key));
  }

  if (request->kind == protocol::FriendsCommand::Kind::List) {
    std::vector<std::string> names;
    if (runtime.login_auth && runtime.database) {
      auto read = [database = runtime.database]() { return persistence::list_friend_names(*database); };
      auto list = runtime.login_auth->run_store_call(std::move(read));
      auto listed = co_await std::move(list);
      if (listed) {
        names = std::move(*listed);
      } else {
        observability::write_event_line("BRELLIX_FRIEND_DEGRADED list");
      }
    }
    const auto now = current_unix_time();
    std::vector<std::string> lines{protocol_text(execution, texts::Key::FRIEND_LIST_HEADING)};
    for (const auto& name : names) {
      auto online = runtime.registry->user_online_seconds(name, now);
      if (online && *online) {
        lines.push_back(name + "    \t\t" + format_online_time(**online));
      } else {
        lines.push_back(name);
      }
    }
    lines.push_back(".");
    co_return route_lines(execution, command, false, lines);
  }

  auto name = protocol::decode_text(request->user, command.encoding);
  if (!name || name->empty() || !runtime.login_auth || !runtime.database) co_return session_command::FrameList{};
  auto lookup = runtime.login_auth->run_account_lookup_blocking(*name);
  auto account = co_await std::move(lookup);
  if (!account) {
    observability::write_event_line("BRELLIX_FRIEND_DEGRADED account-lookup");
    co_return session_command::FrameList{};
  }
  if (!*account) {
    co_return route_text(execution, command, false,
                         texts::render_protocol_text(texts::Key::FRIEND_ACCOUNT_NOT_FOUND,
                                                     runtime.locale, {{"target", *name}}));
  }
  const bool add = request->kind == protocol::FriendsCommand::Kind::Add;
  auto change = [database = runtime.database, id = (*account)->id, add]() {
    return persistence::set_friend_account(*database, id, add);
  };
  auto changing = runtime.login_auth->run_store_call(std::move(change));
  auto changed = co_await std::move(changing);
  if (!changed) {
    observability::write_event_line("BRELLIX_FRIEND_DEGRADED mutation");
  } else if (*changed) {
    features::send_friend_change_notice(runtime, me.nick, (*account)->username, add);
  }
  co_return session_command::FrameList{};
}

CommandResult run_alter_password(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  features::ActorIdentity actor;
  actor.actor = features::CommandActor::local(sender.snapshot->key_copy);
  actor.name = me.nick;
  actor.level = me.level;
  std::optional<features::AlterPasswordRequest> request;
  if (const auto* parsed = command.parsed ? std::get_if<protocol::TargetValueCommand>(&*command.parsed) : nullptr) {
    request = features::AlterPasswordRequest{parsed->target, parsed->value, parsed->payload};
  }
  // The new password travels only inside the request, released with it.
  command.parsed.reset();
  auto alter = features::alter_user_password(runtime, std::move(actor), !me.mode_error, command.encoding,
                                             std::move(request), features::prepare_password_frames(runtime));
  auto frames = co_await std::move(alter);
  co_return std::move(frames);
}

CommandResult run_target_port_or_speed(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    observability::write_event_line("BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED actor-state");
    co_return session_command::FrameList{};
  }
  const auto* change = command.parsed ? std::get_if<protocol::PortOrSpeedChange>(&*command.parsed) : nullptr;
  if (!change) co_return session_command::FrameList{};
  features::TargetMutationRequest request;
  request.actor_key = command.session;
  request.actor_level = sender.snapshot->identity().level;
  request.actor_name = sender.snapshot->identity().nick;
  request.encoding = command.encoding;
  request.change = *change;
  const std::string actor_name = request.actor_name;
  const auto actor_level = request.actor_level;
  const protocol::Encoding encoding = request.encoding;
  const auto kind = change->kind;
  const std::string value_text = change->value ? std::string(change->value->view()) : std::string();
  auto target_name = protocol::decode_text(change->target.view(), encoding);
  // Only local targets change here; the linked servers hear of a change
  // carried out (or of one meant for a user of theirs) and apply it to
  // the target they have.
  auto mutate = features::run_privileged_target_mutation(runtime, std::move(request), nullptr);
  auto result = co_await std::move(mutate);
  if (result.carried_out) {
    const auto value = protocol::parse_port_or_speed_value(kind, value_text);
    if (!features::target_session_matches(runtime, features::CommandActor::local(*command.session), actor_name,
                                         actor_level)) {
      observability::write_event_line("BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED stale-actor-before-forward");
    } else if (target_name && value.kind != protocol::PortOrSpeedValue::Kind::InvalidValue) {
      auto executor = co_await boost::asio::this_coro::executor;
      features::relay_privileged_target(runtime, executor, actor_name, *target_name, value.value,
                                       kind == protocol::PortOrSpeedKind::LinkSpeed ? 1 : 0);
    }
  }
  co_return std::move(result.frames);
}

}  // namespace brellix::features
