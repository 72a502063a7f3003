// Channel voice (8009) and operator (8010) state stated by linked servers: a
// status the local copy lacks is added (and stored for a registered
// channel) and told to the channel; a status held here that the statement
// denies is never taken away, and is answered with this server's own
// statement when the sender asks for one.
#include "features/channels/linked_channel_commands.h"

#include <charconv>
#include <string>
#include <utility>

#include "channels/channel_notices.h"
#include "channels/channel_operations.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_operator_notices.h"
#include "features/channels/channel_services.h"
#include "protocol/channel_moderation.h"
#include "protocol/link_payloads.h"
#include "protocol/text_payload.h"
#include "registry/relayed_channel_changes.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"

namespace brellix::features {

namespace {

enum class GrantResult : std::uint8_t { Failed, NotFound, Refused, Unchanged, Granted, HeldLocally };
struct GrantOutcome {
  GrantResult result = GrantResult::Failed;
  std::string channel;
  std::string target;
  bool live_member = false;
};

GrantOutcome grant_outcome(const channels::MembershipResult<std::optional<channels::LinkedGrant>>& grant) {
  if (!grant) return {};
  if (!*grant) return GrantOutcome{GrantResult::NotFound, {}, {}, false};
  static constexpr GrantResult kByStatus[] = {GrantResult::Refused, GrantResult::Unchanged, GrantResult::Granted,
                                              GrantResult::HeldLocally};
  const auto& applied = **grant;
  return {applied.status < 4 ? kByStatus[applied.status] : GrantResult::Failed, applied.channel_name,
          applied.nickname, applied.is_member};
}

// The apply step, on the blocking pool under the admission lock: the target
// resolved to a session here, else a user of a linked server.
GrantOutcome apply_grant(const RelayedContext& context, bool voice, const std::string& channel,
                         const std::string& nick, bool granted) {
  auto& registry = *context.runtime.registry;
  auto& remote_users = context.runtime.egress->remote_users();
  const auto& lists = context.channels->lists;
  auto change = [&](std::string_view channel_name, std::string_view target, bool recorded_member) -> GrantOutcome {
    if (voice) {
      return grant_outcome(channels::grant_linked_channel_voice(lists, channel_name, target, recorded_member, granted));
    }
    channels::UserLevel level = 0;
    if (auto local = registry.snapshot_session_by_name(registry::name_key(target)); local && *local) {
      level = (*local)->identity().level;
    } else if (auto remote = remote_users.lookup_remote_user(target); remote && *remote) {
      level = static_cast<channels::UserLevel>(std::min<std::uint64_t>((*remote)->level, 5));
    }
    return grant_outcome(
        channels::grant_linked_channel_operator(lists, channel_name, target, level, recorded_member, granted));
  };
  auto outcome = registry::run_relayed_channel_change(registry, remote_users, channel, nick, change);
  if (auto* applied = std::get_if<GrantOutcome>(&outcome)) return *applied;
  if (std::holds_alternative<registry::RelayedTargetUnknown>(outcome)) {
    return GrantOutcome{GrantResult::NotFound, {}, {}, false};
  }
  return {};
}

// The acting server's display name: the alias (else the name) of the link
// owner that field 3 names, else this server's alias.
// The route id that the number field of an 8009 or 8010 names, or 0 when
// it is not a signed decimal from 1 to 2147483647.
std::uint32_t acting_route(const LinkMessageOrigin& origin, std::string_view number_field) {
  auto text = protocol::decode_text(number_field, origin.encoding());
  std::int64_t route = 0;
  if (text && !text->empty()) {
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), route);
    if (error != std::errc{} || end != digits.data() + digits.size()) route = 0;
  }
  const auto id = protocol::route_id_from_int(route);
  return id ? id->value : 0;
}

// The acting server as users are shown it (its alias, else its name) and by
// its own name; this server's when the number names no known server.
struct ActingServer {
  std::string alias;
  std::string name;
};
ActingServer acting_server(const RelayedContext& context, const LinkMessageOrigin& origin,
                           std::string_view number_field) {
  if (const auto route = acting_route(origin, number_field); route != 0) {
    auto owner = context.runtime.egress->remote_users().lookup_link_owner(route);
    if (owner && *owner)
      return ActingServer{(*owner)->alias.empty() ? (*owner)->server_name : (*owner)->alias, (*owner)->server_name};
  }
  return ActingServer{context.runtime.server_alias, context.runtime.server_name};
}

// The answer goes inside an 8003 envelope carrying this server's route: an
// 8009 only to the link session that delivered the statement, an 8010 to
// every linked server.
runtime::Awaitable<LinkHandlerOutcome> answer_statement(LinkedContext context, LinkMessageOrigin origin, bool voice,
                                                        GrantOutcome outcome) {
  auto links = context->links;
  const auto own_route = links->own_route(false);
  if (!own_route) co_return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto channel = protocol::encode_text(outcome.channel, encoding);
  auto target = protocol::encode_text(outcome.target, encoding);
  if (!channel || !target) co_return LinkHandlerOutcome::Refused;
  if (!voice) {
    auto answer = protocol::encode_channel_public_message(channel->view(), target->view(), *own_route, true, false);
    auto broadcasting = links->broadcast_wrapped(std::move(answer));
    co_await std::move(broadcasting);
    co_return LinkHandlerOutcome::Handled;
  }
  auto answer = protocol::encode_channel_voice_message(channel->view(), target->view(), *own_route, true, true);
  auto sending = links->send_wrapped_to_session(origin.generation, std::move(answer));
  co_return co_await std::move(sending) ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> handle_channel_state(LinkedContext context, LinkMessageOrigin origin,
                                                            protocol::Message message) {
  const bool voice = message.message_type == 8009;
  auto parsed = voice ? protocol::parse_channel_voice(message) : protocol::parse_channel_public(message);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto channel = protocol::decode_text(parsed->channel.view(), encoding);
  if (!channel) co_return LinkHandlerOutcome::Refused;
  auto nick = protocol::decode_text(parsed->name.view(), encoding);
  if (!nick) co_return LinkHandlerOutcome::Refused;
  const bool granted = parsed->flag_a;
  auto job = [context, voice, channel = std::move(*channel), nick = std::move(*nick), granted] {
    return apply_grant(*context, voice, channel, nick, granted);
  };
  auto applying = runtime::run_blocking(context->channels->pool.get(), std::move(job));
  auto applied = co_await std::move(applying);
  if (!applied) co_return LinkHandlerOutcome::Refused;
  const GrantOutcome outcome = std::move(*applied);
  switch (outcome.result) {
    case GrantResult::Failed:
    case GrantResult::NotFound:
    case GrantResult::Refused:
      co_return LinkHandlerOutcome::Refused;
    case GrantResult::Unchanged:
      co_return LinkHandlerOutcome::Handled;
    case GrantResult::Granted: {
      const auto& channels = context->channels->lists.channel;
      const auto acting = acting_server(*context, origin, parsed->number.view());
      const auto& alias = acting.alias;
      if (!voice) {
        co_return channels::notify_server_channel_operator(channels, outcome.target, outcome.channel, alias)
            ? LinkHandlerOutcome::Handled
            : LinkHandlerOutcome::Refused;
      }
      if (!outcome.live_member) co_return LinkHandlerOutcome::Handled;
      // The channel's operators here, then the target, hear of the voice
      // the server gave.
      auto notices = channels::notify_channel_voice_change(channels, outcome.channel, acting.name, outcome.target, true, true);
      if (!notices) co_return LinkHandlerOutcome::Refused;
      features::deliver_member_notices(std::move(*notices));
      // Then the channel's operators on other linked servers, by the
      // server's name.
      auto remote_operators = features::notify_remote_channel_operators_of_voice(
          context->runtime, channels, outcome.channel, acting.name,
          outcome.target, true, true, context->remote_delivery.get());
      co_await std::move(remote_operators);
      (void)features::notify_other_terminals_in_channel(
          context->runtime, channels, outcome.target, outcome.channel,
          features::VoiceNotice{context->runtime.locale, alias, true, true, true});
      co_return LinkHandlerOutcome::Handled;
    }
    case GrantResult::HeldLocally:
      if (!parsed->flag_b) co_return LinkHandlerOutcome::Handled;
      break;
  }
  auto answering = answer_statement(std::move(context), origin, voice, outcome);
  co_return co_await std::move(answering);
}

}  // namespace brellix::features
