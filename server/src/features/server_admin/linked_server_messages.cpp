// What linked servers send about their users' dealings with this server:
// server-variable commands run against this server (8033), reply lines of
// commands run against another server (8034), server pings of users (750)
// and the server ping between servers (10120).
#include "features/server_admin/linked_server_messages.h"

#include <string>
#include <utility>
#include <variant>

#include "features/channels/channels.h"
#include "features/command/category_notices.h"
#include "features/command/client_text.h"
#include "features/command/session_texts.h"
#include "features/command/linked_actor.h"
#include "observability/admin_action.h"
#include "protocol/fields.h"
#include "protocol/link_payloads.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "settings/store/legacy_config_commands.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

namespace {

// The PING user-mode category of the pong notice.
constexpr std::uint32_t kCategoryPing = 0x2000000;

// One message for a user named in a relayed message: to every terminal
// here, each in its own encoding, or along the remote user's own route as
// an 8100 addressed to that user. `build` makes the message for a terminal
// that reads UTF-8 (true) or CP932 (false); nothing skips that terminal.
// Answers whether any delivery was queued.
template <typename Build>
runtime::Awaitable<bool> deliver_to_named_user(LinkedContext context, std::string name, protocol::Encoding link_encoding, Build build) {
  auto& egress = *context->runtime.egress;
  auto target = egress.resolve_private_message_target(name);
  if (!target) co_return false;
  if (auto* local = std::get_if<registry::LocalMessageTarget>(&*target)) {
    bool queued = false;
    for (const auto& terminal : egress.expand_user_terminals(local->target)) {
      const protocol::Encoding encoding = terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
      auto message = build(encoding);
      if (!message) continue;
      queued |= egress.deliver(egress.recipient_terminal(terminal), *message) == registry::DeliveryOutcome::Delivered;
    }
    co_return queued;
  }
  auto* remote = std::get_if<registry::RemoteMessageTarget>(&*target);
  auto links = context->links;
  if (!remote) co_return false;
  auto message = build(link_encoding);
  if (!message) co_return false;
  auto addressee = protocol::encode_text(remote->nick, link_encoding);
  if (!addressee) co_return false;
  auto addressed = protocol::encode_8100_message(addressee->view(), *message, context->runtime.max_payload);
  if (!addressed) co_return false;
  auto sending =
      links->send_route_message(remote->owner.route_id, remote->owner.link_generation, std::move(*addressed));
  co_return co_await std::move(sending);
}

std::optional<protocol::Message> text_message(std::uint16_t type, std::string_view text, protocol::Encoding encoding) {
  auto bytes = protocol::encode_text(text, encoding);
  if (!bytes) return std::nullopt;
  return protocol::Message{type, std::move(*bytes)};
}

// The reply lines of one server-variable command.
runtime::Awaitable<std::vector<std::string>> run_server_variable(LinkedContext context, RemoteActor actor,
                                                                 std::vector<std::string> words) {
  const auto& runtime = context->runtime;
  const auto& legacy = *context->legacy_config;
  auto& pool = context->channels->pool.get();
  const std::string prefix = runtime.server_name + " ";
  const auto row = [&prefix](std::string_view name, std::string_view value) {
    return prefix + std::string(name) + " = " + std::string(value);
  };
  std::vector<std::string> lines;
  if (words.size() == 1) {
    auto listing = settings::list_legacy_config_vars(pool, legacy);
    for (const auto& [name, value] : co_await std::move(listing)) lines.push_back(row(name, value));
    co_return lines;
  }
  const auto name = settings::lower_config_var_name(words[1]);
  if (words.size() == 2) {
    auto query = settings::query_legacy_config_var(pool, legacy, name);
    auto value = co_await std::move(query);
    lines.push_back(value && *value ? row(name, **value)
                                    : prefix + std::string(texts::lookup_protocol_text(texts::Key::BAD_CONFIG_VARIABLE,
                                                                                       runtime.locale)));
    co_return lines;
  }
  if (actor.level() < registry::kLevelElite) {
    lines.push_back(prefix + std::string(texts::lookup_protocol_text(texts::Key::ACCESS_DENIED, runtime.locale)));
    co_return lines;
  }
  const auto value = words[2];
  auto change = settings::change_legacy_config_var(pool, legacy, name, value, "remote-config");
  if (!co_await std::move(change)) {
    lines.push_back(prefix +
                    std::string(texts::lookup_protocol_text(texts::Key::INVALID_CONFIG_VALUE, runtime.locale)));
    co_return lines;
  }
  const auto notice = texts::render_config_variable_changed_wallop(runtime.locale, actor.name, name, value);
  auto record = observability::new_admin_action(observability::NoticeKind::ConfigChange,
                                                observability::NoticeSourceKind::Actor, actor.name, name);
  observability::add_admin_action_field(record, observability::NoticeField::Value, value);
  features::send_config_variable_wallop(runtime, notice, std::move(record));
  lines.push_back(texts::render_config_variable_changed_wallop(runtime.locale, runtime.server_name, name, value));
  co_return lines;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> run_remote_server_variable(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message) {
  auto actor = check_remote_actor(linked_remote_users(context), origin, message, ActorRules{false, std::nullopt});
  if (!actor) co_return LinkHandlerOutcome::NotPassedOn;
  const protocol::Encoding encoding = origin.encoding();
  auto text = protocol::decode_text(message.payload.view().substr(actor->rest_offset), encoding);
  if (!text) co_return LinkHandlerOutcome::NotPassedOn;
  auto words = settings::split_config_command_words(std::move(*text));
  if (words.empty()) {
    co_return LinkHandlerOutcome::NotPassedOn;
  }
  const std::string reply_target = words.front();
  auto running = run_server_variable(context, *actor, std::move(words));
  const auto lines = co_await std::move(running);
  auto links = context->links;
  if (!links->own_route(false)) co_return LinkHandlerOutcome::NotPassedOn;
  // Each line goes back to the actor as "<actor> <reply target> <line>",
  // over the link of the message's origin.
  for (const auto& line : lines) {
    auto payload = protocol::encode_text(actor->name + " " + reply_target + " " + line, encoding);
    if (!payload) continue;
    auto sending = links->send_route_message(static_cast<std::uint32_t>(origin.route_id), origin.generation,
                                             protocol::Message{8034, std::move(*payload)});
    (void)co_await std::move(sending);
  }
  co_return LinkHandlerOutcome::NotPassedOn;
}

runtime::Awaitable<LinkHandlerOutcome> deliver_command_reply(LinkedContext context, LinkMessageOrigin origin,
                                                             protocol::Message message) {
  const std::string_view payload = message.payload.view();
  const auto first = payload.find(' ');
  if (first == std::string_view::npos || first == 0 || first + 1 >= payload.size()) co_return LinkHandlerOutcome::NotPassedOn;
  const auto second = payload.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) co_return LinkHandlerOutcome::NotPassedOn;
  const protocol::Encoding encoding = origin.encoding();
  auto name = protocol::decode_text(payload.substr(0, first), encoding);
  auto reply_target = protocol::decode_text(payload.substr(first + 1, second - first - 1), encoding);
  auto line = protocol::decode_text(payload.substr(second + 1), encoding);
  if (!name || !reply_target || !line) co_return LinkHandlerOutcome::NotPassedOn;
  // "1" is a private reply (404); anything else names the channel (403).
  auto build = [target = *reply_target, line = *line](protocol::Encoding encoding) -> std::optional<protocol::Message> {
    if (target == "1") {
      auto bytes = protocol::encode_text(line, encoding);
      if (!bytes) return std::nullopt;
      return protocol::error_message(std::move(*bytes));
    }
    return text_message(403, target + " " + line, encoding);
  };
  auto delivering = deliver_to_named_user(context, std::move(*name), encoding, std::move(build));
  (void)co_await std::move(delivering);
  co_return LinkHandlerOutcome::NotPassedOn;
}

runtime::Awaitable<LinkHandlerOutcome> answer_user_ping(LinkedContext context, LinkMessageOrigin origin,
                                                        protocol::Message message) {
  auto actor = check_remote_actor(linked_remote_users(context), origin, message, ActorRules{false, std::nullopt});
  if (!actor) co_return LinkHandlerOutcome::NotPassedOn;
  auto links = context->links;
  if (!links->own_route(false)) co_return LinkHandlerOutcome::NotPassedOn;
  // The pong carries the ping's text byte for byte, back along the user's
  // own link.
  protocol::Message pong{750, message.payload.slice_from(actor->rest_offset)};
  auto addressed = protocol::encode_8100_message(message.payload.view().substr(0, actor->rest_offset - 1), pong,
                                                 context->runtime.max_payload);
  if (!addressed) co_return LinkHandlerOutcome::NotPassedOn;
  auto sending =
      links->send_route_message(static_cast<std::uint32_t>(origin.route_id), origin.generation, std::move(*addressed));
  (void)co_await std::move(sending);
  co_return LinkHandlerOutcome::NotPassedOn;
}

runtime::Awaitable<LinkHandlerOutcome> handle_server_ping(LinkedContext context, LinkMessageOrigin origin,
                                                          protocol::Message message) {
  if (origin.kind == LinkOriginKind::Wrapped) co_return LinkHandlerOutcome::Fatal;
  auto ping = protocol::parse_10120(message);
  if (!ping.is_parsed()) co_return LinkHandlerOutcome::Refused;
  auto links = context->links;
  const auto own_route = links->own_route(true);
  if (!own_route) co_return LinkHandlerOutcome::Refused;
  const auto own = static_cast<std::int64_t>(*own_route);

  if (ping->ping_number != own) {
    // Only the server that started the ping gets it back, straight over
    // the link it came by; a ping of a third server goes no further.
    if (ping->ping_number != origin.route_id) co_return LinkHandlerOutcome::Refused;
    auto sending =
        links->send_route_message(static_cast<std::uint32_t>(origin.route_id), origin.generation, std::move(message));
    co_return co_await std::move(sending) ? LinkHandlerOutcome::NotPassedOn : LinkHandlerOutcome::Refused;
  }

  // Our own ping has come home.
  if (ping->send_time == 0) co_return LinkHandlerOutcome::Refused;
  const auto elapsed = static_cast<std::int32_t>(features::now_millis_nonzero() - ping->send_time);
  if (elapsed < 0) co_return LinkHandlerOutcome::Refused;
  auto owner = linked_remote_users(context).lookup_link_owner(static_cast<std::uint32_t>(origin.route_id));
  if (!owner || !*owner) co_return LinkHandlerOutcome::Refused;
  const std::string echoing = (*owner)->server_name;
  const auto& runtime = context->runtime;

  if (!ping->pingall) {
    const auto text =
        texts::render_ping_all_pong_wallop(runtime.locale, echoing, static_cast<std::uint32_t>(elapsed));
    auto record = observability::new_admin_action(observability::NoticeKind::PingReply,
                                                  observability::NoticeSourceKind::Server, runtime.server_name,
                                                  echoing);
    observability::add_admin_action_field_owned(record, observability::NoticeField::Elapsed,
                                                std::to_string(elapsed) + " ms");
    co_return features::send_privileged_target_notice(runtime, kCategoryPing, text, std::move(record))
                  ? LinkHandlerOutcome::NotPassedOn
                  : LinkHandlerOutcome::Refused;
  }

  const protocol::Encoding encoding = origin.encoding();
  auto requester = protocol::decode_text(ping->pingall->first.view(), encoding);
  auto channel = protocol::decode_text(ping->pingall->second.view(), encoding);
  if (!requester || !channel) co_return LinkHandlerOutcome::Refused;
  auto& egress = *runtime.egress;
  auto target = egress.resolve_private_message_target(*requester);
  auto* local = target ? std::get_if<registry::LocalMessageTarget>(&*target) : nullptr;
  if (!local) co_return LinkHandlerOutcome::Refused;
  bool queued = false;
  for (const auto& terminal : egress.expand_user_terminals(local->target)) {
    const protocol::Encoding terminal_encoding = terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
    const auto ms = static_cast<std::uint32_t>(elapsed);
    auto text = channel->empty() ? texts::format_server_pong_bytes(runtime.locale, echoing, ms, terminal_encoding)
                                 : texts::format_server_pong_wallop_bytes(runtime.locale, *channel, echoing, ms,
                                                                          terminal_encoding);
    if (!text) continue;
    auto reply = channel->empty() ? protocol::error_message(std::move(*text)) : protocol::Message{403, std::move(*text)};
    queued |= egress.deliver(egress.recipient_terminal(terminal), reply) == registry::DeliveryOutcome::Delivered;
  }
  co_return queued ? LinkHandlerOutcome::NotPassedOn : LinkHandlerOutcome::Refused;
}

}  // namespace brellix::features
