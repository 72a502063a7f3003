// What linked servers forward of their users' own doings that this server
// reflects at once: channel invitations recorded elsewhere (8002), data
// ports (703), user details (8017), filename block rules (8031, 8032), user modes (10203), wallops (627),
// announcements (628), cloaking (652), message-service commands (10502 to
// 10504), and the ban notices 8021, 8022 and 8030.
#include <charconv>
#include <string>
#include <utility>

#include "features/channels/channel_lists.h"
#include "features/channels/channel_services.h"
#include "features/command/client_text.h"
#include "features/messaging/offline_messages.h"
#include "features/moderation/linked_commands.h"
#include "encoding/cp932.h"
#include "features/command/linked_actor.h"
#include "protocol/link_payloads.h"
#include "features/command/linked_message_steps.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "runtime/scheduler.h"

namespace brellix::features {

namespace {

registry::RemoteUserTable& remote_users(const LinkedContext& context) { return context->runtime.egress->remote_users(); }

void write_broadcast_dropped(RemoteActorError error, const protocol::Message& message,
                             const LinkMessageOrigin& origin) {
  write_line("BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=" + std::string(describe(error)) +
             " message_type=" + std::to_string(message.message_type) + " origin=" + std::to_string(origin.route_id) +
             " generation=" + std::to_string(origin.generation));
}

LinkHandlerOutcome data_port(const LinkedContext& context, const LinkMessageOrigin& origin, const protocol::Message& message) {
  // The name, a space and the whole rest a 16-bit literal.
  auto change = protocol::parse_linked_703(message);
  if (!change) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload");
    return LinkHandlerOutcome::Handled;
  }
  auto name = encoding::decode_cp932(change->sender.view());
  if (!name) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED link-encoding");
    return LinkHandlerOutcome::Handled;
  }
  registry::OwningLink owner{origin.generation, static_cast<std::uint32_t>(origin.route_id)};
  if (remote_users(context).set_remote_user_data_port(*name, owner, change->value) == 2) {
    write_line("BRELLIX_DATA_PORT_CHANGE_DEGRADED remote-directory");
  }
  return LinkHandlerOutcome::Handled;
}

// The figures, shared files and link speed a linked server reports of one
// of its users. The guild peers see the shared files and the speed, so a
// change of either is told to them again.
LinkHandlerOutcome user_details(const LinkedContext& context, const LinkMessageOrigin& origin, const protocol::Message& message) {
  auto update = protocol::parse_8017(message);
  if (!update) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED link-payload");
    return LinkHandlerOutcome::Handled;
  }
  auto name = encoding::decode_cp932(update->name);
  if (!name) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED link-encoding");
    return LinkHandlerOutcome::Handled;
  }
  auto& table = remote_users(context);
  auto before = table.lookup_remote_user(*name);
  const auto& n = update->numbers;
  auto as_signed = [](const std::optional<std::uint16_t>& value) -> std::optional<std::int16_t> {
    if (!value) return std::nullopt;
    return static_cast<std::int16_t>(*value);
  };
  registry::RemoteUserTable::StatusUpdate status{n[0],          n[1],          as_signed(n[2]), as_signed(n[3]),
                                                 as_signed(n[4]), as_signed(n[5]), n[6],           update->link_speed};
  registry::OwningLink owner{origin.generation, static_cast<std::uint32_t>(origin.route_id)};
  if (table.apply_remote_status_update(*name, owner, status) == 2) {
    write_line("BRELLIX_LINKED_USER_UPDATE_DEGRADED remote-directory");
    return LinkHandlerOutcome::Handled;
  }
  auto after = table.lookup_remote_user(*name);
  if (context->links && before && *before && after && *after) {
    const auto& old_record = **before;
    const auto& new_record = **after;
    if (old_record.status_figure_3 != new_record.status_figure_3 || old_record.link_speed != new_record.link_speed) {
      context->links->user_changed(old_record, new_record);
    }
  }
  return LinkHandlerOutcome::Handled;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_broadcast(LinkedContext context, LinkMessageOrigin origin,
                                                    protocol::Message message) {
  const auto type = message.message_type;
  if (type == 703) co_return data_port(context, origin, message);
  if (type == 8017) co_return user_details(context, origin, message);

  const protocol::Encoding encoding = origin.encoding();
  if (type == 10502 || type == 10503 || type == 10504) {
    // The sender alone is a whole payload here: the rest may be empty.
    std::string_view payload = message.payload.view();
    protocol::Message checked = message;
    if (payload.find(' ') == std::string_view::npos) {
      checked.payload = protocol::SharedBytes::copy_of(std::string(payload) + " ");
    }
    auto sender = check_remote_actor(remote_users(context), origin, checked, ActorRules{false, std::nullopt});
    if (!sender) co_return LinkHandlerOutcome::Fatal;
    auto rest = protocol::decode_text(checked.payload.view().substr(sender->rest_offset), encoding);
    if (!rest) co_return LinkHandlerOutcome::Fatal;
    auto running = features::apply_linked_msgserv_message(features::clone_command_runtime(context->runtime), type,
                                                         sender->name, std::move(*rest));
    (void)co_await std::move(running);
    co_return LinkHandlerOutcome::Handled;
  }

  auto actor = resolve_remote_actor(remote_users(context), origin, message);
  if (!actor) {
    write_broadcast_dropped(actor.error(), message, origin);
    co_return operator_outcome(actor.error());
  }
  switch (type) {
    case 10203: {
      auto applied = remote_users(context).set_remote_user_mode(actor->name, actor->owning_link(),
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

LinkHandlerOutcome record_relayed_invitation(const LinkedContext& context, const LinkMessageOrigin& origin,
                                  const protocol::Message& message) {
  const std::string_view payload = message.payload.view();
  const auto fields = protocol::split_fields(payload);
  if (fields.empty()) return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto user = features::payload_field_text(payload, fields, encoding, 0);
  auto channel = fields.size() > 1 ? features::payload_field_text(payload, fields, encoding, 1) : std::string();
  if (!user || !channel) return LinkHandlerOutcome::Refused;
  // Only a user of this server is recorded; the time is the invitation's.
  if (context->channels && context->channels->invitations) {
    const auto now = context->clock ? context->clock->now() : runtime::SteadyTime{};
    features::remember_linked_channel_invitation(context->runtime, *context->channels->invitations, *user,
                                                std::move(*channel), now);
  }
  return LinkHandlerOutcome::NotPassedOn;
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
