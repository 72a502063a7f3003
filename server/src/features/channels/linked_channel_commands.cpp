// The relayed channel and ban commands (27 types): the origin gate, the
// actor record, and the family steps that apply each through the same
// channel and ban operations as local commands, answering nobody; and the
// channel notices (8028) of linked servers.
#include "features/channels/linked_channel_commands.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_notices.h"
#include "channels/registered_channel.h"
#include "features/channels/channel_services.h"
#include "features/channels/linked_channel_changes.h"
#include "features/channels/linked_channel_families.h"
#include "features/command/bans.h"
#include "features/command/client_text.h"
#include "features/command/level_names.h"
#include "features/command/linked_actor.h"
#include "features/peering/peering.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_talk.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"

namespace brellix::features {

namespace {

// Plain frames and routed relays carry only public text, emotes and
// invitations; every other command of the family needs an envelope.
bool allowed_outside_envelope(std::uint16_t type) {
  return type == 402 || type == 403 || type == 430 || type == 824 || type == 10210;
}

std::uint8_t capped_level(std::uint64_t level) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(level, 5)); }

// Public text and emotes (402, 403, 824), only in a channel the actor's
// server reported it to be in.
LinkHandlerOutcome relay_public_channel_text(const LinkedContext& context, const LinkMessageOrigin& origin,
                                             const RemoteActor& actor, const protocol::Message& rest) {
  const protocol::Encoding encoding = origin.encoding();
  protocol::SharedBytes channel;
  protocol::SharedBytes text;
  if (rest.message_type == 824) {
    auto parsed = protocol::parse_824(rest);
    if (!parsed) return LinkHandlerOutcome::Refused;
    channel = parsed.value().target;
    text = parsed.value().quoted_text;
  } else {
    auto parsed = protocol::parse_public_message(rest);
    if (!parsed) return LinkHandlerOutcome::Refused;
    channel = parsed.value().channel;
    text = parsed.value().text;
  }
  auto name = protocol::decode_text(channel.view(), encoding);
  if (!name) return LinkHandlerOutcome::Refused;
  auto key = channels::channel_key_from_name(*name);
  if (!key) return LinkHandlerOutcome::Refused;
  auto joined = context->runtime.egress->remote_users().list_remote_user_channels(actor.name);
  if (!joined || !features::find_nick_ignore_case(*joined, *key)) return LinkHandlerOutcome::Refused;
  features::LinkedText linked{rest.message_type, actor.name,    capped_level(actor.level()), actor.cloaked(),
                             channel.view(),    text.view(),   encoding};
  auto relayed = features::relay_linked_channel_text(context->runtime, linked_channels(*context), linked);
  return relayed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
}

// Text and emotes to a channel's operators (10208, 8118).
LinkHandlerOutcome relay_operator_channel_text(const LinkedContext& context, const LinkMessageOrigin& origin,
                                               const RemoteActor& actor, const protocol::Message& rest) {
  protocol::SharedBytes channel;
  protocol::SharedBytes text;
  if (rest.message_type == 8118) {
    auto parsed = protocol::parse_8118(rest);
    if (!parsed) return LinkHandlerOutcome::Refused;
    channel = parsed.value().target;
    text = parsed.value().quoted_text;
  } else {
    auto parsed = protocol::parse_10208(rest);
    if (!parsed) return LinkHandlerOutcome::Refused;
    channel = parsed.value().channel;
    text = parsed.value().text;
  }
  if (channel.empty()) return LinkHandlerOutcome::Refused;
  features::LinkedText linked{rest.message_type, actor.name,  capped_level(actor.level()), actor.cloaked(),
                             channel.view(),    text.view(), origin.encoding()};
  const auto channels = linked_channels(*context);
  auto delivered = rest.message_type == 8118 ? features::relay_linked_operator_text_checked(channels, linked)
                                             : features::relay_linked_operator_text(channels, linked);
  return delivered ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
}

// Digits only, as an unsigned 16-bit value.
std::optional<std::uint16_t> parse_digits_u16(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Topic, minimum level, member limit, modes and registered creation.
LinkHandlerOutcome relay_channel_setting(const LinkedContext& context, const LinkMessageOrigin& origin,
                                         const RemoteActor& actor, const protocol::Message& rest) {
  const protocol::Encoding encoding = origin.encoding();
  const auto level = capped_level(actor.level());
  const auto& runtime = context->runtime;
  const auto channels = linked_channels(*context);
  switch (rest.message_type) {
    case 410: {
      auto parsed = protocol::parse_channel_topic(rest);
      if (!parsed) return LinkHandlerOutcome::Refused;
      auto channel = protocol::decode_text(parsed.value().channel.view(), encoding);
      if (!channel) return LinkHandlerOutcome::Refused;
      if (!parsed.value().topic) return LinkHandlerOutcome::Handled;  // a topic query
      auto topic = protocol::decode_text(parsed.value().topic->view(), encoding);
      if (!topic) return LinkHandlerOutcome::Refused;
      return features::apply_linked_channel_topic(runtime, channels, actor.name, level, *channel, *topic) == 255
                 ? LinkHandlerOutcome::Handled
                 : LinkHandlerOutcome::Refused;
    }
    case 823:
    case 826: {
      if (level < registry::kLevelModerator) return LinkHandlerOutcome::Handled;
      auto parsed = rest.message_type == 823 ? protocol::parse_channel_level(rest) : protocol::parse_channel_limit(rest);
      if (!parsed) return LinkHandlerOutcome::Refused;
      auto channel = protocol::decode_text(parsed.value().channel.view(), encoding);
      if (!channel) return LinkHandlerOutcome::Refused;
      if (rest.message_type == 823) {
        auto word = protocol::decode_text(parsed.value().value.view(), encoding);
        auto wanted = word ? features::parse_level_word(*word) : std::nullopt;
        if (!wanted) return LinkHandlerOutcome::Handled;
        auto changed =
            features::apply_linked_channel_level(runtime, channels, actor.name, level, actor.cloaked(), *channel, *wanted);
        return changed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
      }
      auto limit = parse_digits_u16(parsed.value().value.view());
      if (!limit || *limit < 2) return LinkHandlerOutcome::Handled;
      auto changed =
          features::apply_linked_channel_limit(runtime, channels, actor.name, level, actor.cloaked(), *channel, *limit);
      return changed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
    }
    case 10209: {
      if (level < registry::kLevelModerator) return LinkHandlerOutcome::Handled;
      auto parsed = protocol::parse_channel_mode(rest);
      if (!parsed) return LinkHandlerOutcome::Refused;
      auto channel = protocol::decode_text(parsed.value().channel, encoding);
      if (!channel) return LinkHandlerOutcome::Refused;
      std::vector<std::string> words;
      for (const auto& word : parsed.value().modes) {
        if (auto decoded = protocol::decode_text(word, encoding)) words.push_back(std::move(*decoded));
      }
      auto changed = features::apply_linked_channel_mode(runtime, channels, actor.name, *channel, words, level);
      return changed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
    }
    case 8114: {
      if (level < registry::kLevelModerator || rest.payload.empty()) return LinkHandlerOutcome::Refused;
      auto name = protocol::decode_text(rest.payload.view(), encoding);
      if (!name || !channels::channel_key_from_name(*name)) return LinkHandlerOutcome::Refused;
      return features::create_linked_channel(runtime, channels, origin.generation, actor.name, level,
                                            std::move(*name)) == 0
                 ? LinkHandlerOutcome::Handled
                 : LinkHandlerOutcome::Refused;
    }
    default:
      return LinkHandlerOutcome::Refused;
  }
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> run_relayed_server_ban(LinkedContext context, LinkMessageOrigin origin,
                                                              RemoteActor actor, protocol::SharedBytes rest,
                                                              std::uint16_t type) {
  auto text = protocol::decode_text(rest.view(), origin.encoding());
  if (!text) co_return LinkHandlerOutcome::Refused;
  // A dialect-3 link's bans default to a week, every other one's to 31 days.
  auto querying = query_link_session_dialect(context, origin.generation);
  auto dialect = co_await std::move(querying);
  const std::uint64_t default_timeout = dialect == std::uint8_t{3} ? 604'800 : 2'678'400;
  if (actor.level() < registry::kLevelModerator) co_return LinkHandlerOutcome::Handled;
  features::BanCommandRequest request;
  request.actor_name = actor.name;
  request.payload = std::move(*text);
  request.runtime = features::clone_command_runtime(context->runtime);
  request.default_timeout = default_timeout;
  request.message_type = type;
  request.encoding = origin.encoding();
  request.relayed = true;
  auto running = features::run_ban_command(std::move(request));
  (void)co_await std::move(running);  // a relayed command is never answered
  co_return LinkHandlerOutcome::Handled;
}

features::LinkedChannels linked_channels(const RelayedContext& context) {
  features::LinkedChannels linked;
  linked.channels = context.channels->lists.channel;
  linked.write_lock = context.channels->channel_write_lock;
  linked.old_op_say = context.channels->plain_wallop_label;
  linked.remote_users = context.channels->remote_users;
  return linked;
}

runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_and_ban_command(LinkedContext context,
                                                                           LinkMessageOrigin origin,
                                                                           protocol::Message message) {
  const auto type = message.message_type;
  if (origin.kind != LinkOriginKind::Wrapped && !allowed_outside_envelope(type)) co_return LinkHandlerOutcome::Refused;
  auto actor = check_remote_actor(context->runtime.egress->remote_users(), origin, message,
                                  ActorRules{false, std::nullopt});
  if (!actor) co_return LinkHandlerOutcome::Refused;
  switch (type) {
    case 612:
    case 614:
    case 8116:
    case 8117: {
      auto banning = run_relayed_server_ban(context, origin, *actor, message.payload.slice_from(actor->rest_offset),
                                            type);
      co_return co_await std::move(banning);
    }
    default:
      break;
  }
  const auto rest = rest_message(message, *actor);
  switch (type) {
    case 402:
    case 403:
    case 824:
      co_return relay_public_channel_text(context, origin, *actor, rest);
    case 10208:
    case 8118:
      co_return relay_operator_channel_text(context, origin, *actor, rest);
    case 410:
    case 823:
    case 826:
    case 10209:
    case 8114:
      co_return relay_channel_setting(context, origin, *actor, rest);
    default: {
      auto running = run_relayed_channel_family(std::move(context), origin, std::move(*actor), rest);
      co_return co_await std::move(running);
    }
  }
}

// 8028: a linked server's notice to a channel, for its members here.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_notice(LinkedContext context, LinkMessageOrigin origin,
                                                            protocol::Message message) {
  const std::string_view payload = message.payload.view();
  const auto fields = protocol::split_fields(payload);
  if (fields.empty()) co_return LinkHandlerOutcome::Refused;
  const protocol::Encoding encoding = origin.encoding();
  auto channel = features::payload_field_text(payload, fields, encoding, 0);
  auto text = fields.size() > 1 ? features::payload_field_text(payload, fields, encoding, 1) : std::string();
  if (!channel || !text) co_return LinkHandlerOutcome::Refused;
  auto sent = channels::broadcast_channel_notice_text(context->channels->lists.channel, *channel, *text);
  // An unknown channel is no error: nobody here hears the notice.
  co_return sent ? LinkHandlerOutcome::NotPassedOn : LinkHandlerOutcome::Refused;
}

}  // namespace brellix::features
