// What linked servers forward of their users' privileged doings that this
// server reflects at once: filename block rules (8031, 8032), user modes
// (10203), wallops (627), announcements (628), cloaking (652),
// message-service commands (10502 to 10504), and the ban notices 8021, 8022
// and 8030.
#include "features/moderation/linked_operator_commands.h"

#include <string>
#include <utility>

#include "features/channels/channel_services.h"
#include "features/command/linked_actor.h"
#include "features/messaging/offline_messages.h"
#include "features/moderation/linked_commands.h"
#include "protocol/text_payload.h"
#include "runtime/scheduler.h"

namespace brellix::features {

namespace {

void write_broadcast_dropped(RemoteActorError error, const protocol::Message& message,
                             const LinkMessageOrigin& origin) {
  write_line("BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=" + std::string(describe(error)) +
             " message_type=" + std::to_string(message.message_type) + " origin=" + std::to_string(origin.route_id) +
             " generation=" + std::to_string(origin.generation));
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_broadcast(LinkedContext context, LinkMessageOrigin origin,
                                                               protocol::Message message) {
  const auto type = message.message_type;
  const protocol::Encoding encoding = origin.encoding();
  if (type == 10502 || type == 10503 || type == 10504) {
    // The sender alone is a whole payload here: the rest may be empty.
    std::string_view payload = message.payload.view();
    protocol::Message checked = message;
    if (payload.find(' ') == std::string_view::npos) {
      checked.payload = protocol::SharedBytes::copy_of(std::string(payload) + " ");
    }
    auto sender = check_remote_actor(linked_remote_users(context), origin, checked, ActorRules{false, std::nullopt});
    if (!sender) co_return LinkHandlerOutcome::Fatal;
    auto rest = protocol::decode_text(checked.payload.view().substr(sender->rest_offset), encoding);
    if (!rest) co_return LinkHandlerOutcome::Fatal;
    auto running = features::apply_linked_msgserv_message(features::clone_command_runtime(context->runtime), type,
                                                         sender->name, std::move(*rest));
    (void)co_await std::move(running);
    co_return LinkHandlerOutcome::Handled;
  }

  auto actor = resolve_remote_actor(linked_remote_users(context), origin, message);
  if (!actor) {
    write_broadcast_dropped(actor.error(), message, origin);
    co_return operator_outcome(actor.error());
  }
  switch (type) {
    case 10203: {
      auto applied = linked_remote_users(context).set_remote_user_mode(actor->name, actor->owning_link(),
                                                                message.payload.view().substr(actor->rest_offset));
      co_return applied == 1 ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
    }
    case 627:
    case 628:
      co_return features::apply_linked_privileged_command(context->runtime, message, actor->owning_link(), encoding)
          ? LinkHandlerOutcome::Handled
          : LinkHandlerOutcome::Refused;
    case 652: {
      auto text = protocol::decode_text(message.payload.view(), encoding);
      if (!text) co_return LinkHandlerOutcome::Refused;
      if (text->find(' ') == std::string::npos) co_return LinkHandlerOutcome::Fatal;
      (void)features::apply_linked_privileged_command(context->runtime, message, actor->owning_link(), encoding);
      co_return LinkHandlerOutcome::Handled;
    }
    default:
      co_return LinkHandlerOutcome::Handled;
  }
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_block_rule(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  // An envelope's rule travels on; a peer's own frame stops here.
  const LinkHandlerOutcome provisional = origin.kind == LinkOriginKind::Wrapped ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::NotPassedOn;
  if (!context->filename_blocks || !context->block_sync || !context->block_sync() || !context->channels ||
      !context->channels->pool) {
    co_return provisional;
  }
  std::optional<std::string> rule;
  if (message.message_type == 8032) {
    rule = protocol::decode_text(message.payload.view(), origin.encoding());
    if (!rule || rule->empty()) co_return provisional;
  }
  auto job = [list = *context->filename_blocks, rule = std::move(rule)]() -> persistence::FilenameBlockListResult<void> {
    if (!rule) return persistence::clear_filename_block_rules(list);
    auto added = persistence::add_filename_block_rule(list, *rule);
    if (!added) return std::unexpected(added.error());
    return {};
  };
  auto storing = runtime::run_blocking(*context->channels->pool, std::move(job));
  auto stored = co_await std::move(storing);
  if (!stored) co_return LinkHandlerOutcome::Refused;
  if (!*stored) {
    if (stored->error().kind == persistence::FilenameBlockListErrorKind::RuleTooShort) {
      write_line("BRELLIX_FILENAME_BLOCKLIST_REJECTED link single-character-rule");
      co_return provisional;
    }
    write_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED link error=" + persistence::describe(stored->error()));
    co_return LinkHandlerOutcome::Refused;
  }
  co_return provisional;
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_ban_notice(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  auto text = protocol::decode_text(message.payload.view(), origin.encoding());
  if (!text) co_return LinkHandlerOutcome::Refused;
  auto applying = features::apply_linked_ban_message(features::clone_command_runtime(context->runtime),
                                                    message.message_type, *text);
  (void)co_await std::move(applying);
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
