// The channel families of the relayed channel and ban routine that await
// other work: invitations, kicks, ban lists, drops and clears. Each runs the
// operation that the local command runs, with an actor that has no session
// here; every answer meant for the actor is dropped.
#include "features/channels/linked_channel_families.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_blocking.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_invite.h"
#include "features/channels/channel_kick.h"
#include "features/channels/channel_lists.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_relays.h"
#include "features/channels/channel_services.h"
#include "features/channels/linked_channel_changes.h"
#include "features/channels/linked_channel_commands.h"
#include "features/command/bans.h"
#include "features/command/client_text.h"
#include "features/command/guild_port.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"

namespace brellix::features {

namespace {

std::optional<std::string> decode(const LinkMessageOrigin& origin, std::string_view bytes) {
  return protocol::decode_text(bytes, origin.encoding());
}

// 430 and 10210: 1 when the invitation command ran to its end.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_invitation(LinkedContext context, LinkMessageOrigin origin,
                                                                RemoteActor actor, protocol::Message rest) {
  auto parsed = protocol::parse_channel_invite(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  auto target = decode(origin, parsed.value().user.view());
  auto channel = decode(origin, parsed.value().channel.view());
  auto text = decode(origin, rest.payload.view());
  if (!target || !channel || !text) co_return LinkHandlerOutcome::Refused;
  features::InviteServices services{context->channels->lists.channel, context->channels->invitations,
                                    context->guild_inviter, nullptr};
  features::InviteRequest request{
      .inviter_level = static_cast<registry::UserLevel>(std::min<std::uint64_t>(actor.level(), 5)),
      .inviter = actor.name,
      .target = std::move(*target),
      .channel = std::move(*channel),
      .text = std::move(*text),
      .message_type = rest.message_type,
      .encoding = origin.encoding(),
      .error_excluded = true,
      .reply_source = std::nullopt,
      .from_link = true,
  };
  const auto now = context->clock.now();
  auto inviting = features::invite_user_to_channel(features::clone_command_runtime(context->runtime),
                                                   std::move(services), std::move(request), now);
  auto answered = co_await std::move(inviting);
  co_return answered ? LinkHandlerOutcome::NotPassedOn : LinkHandlerOutcome::Refused;
}

// 829: 0 when the kick ran to its end, whatever it decided.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_kick(LinkedContext context, LinkMessageOrigin origin,
                                                          RemoteActor actor, protocol::Message rest) {
  auto parsed = protocol::parse_channel_kick(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  auto channel = decode(origin, parsed.value().channel.view());
  auto target = decode(origin, parsed.value().user.view());
  auto reason = decode(origin, parsed.value().reason.view());
  if (!channel || !target || !reason) co_return LinkHandlerOutcome::Refused;
  features::KickRequest request{
      .actor = {},  // no session here: the kicked terminals are never the actor's
      .actor_level = static_cast<registry::UserLevel>(std::min<std::uint64_t>(actor.level(), 5)),
      .actor_nick = actor.name,
      .actor_cloaked = actor.cloaked(),
      .channel = std::move(*channel),
      .target = std::move(*target),
      .reason = std::move(*reason),
      .encoding = origin.encoding(),
      .nested = false,
      .reply_source = std::nullopt,
  };
  features::KickServices services{context->channels->lists, &context->channels->pool.get()};
  auto kicking = features::kick_channel_member(features::clone_command_runtime(context->runtime), std::move(services),
                                               std::move(request));
  auto kicked = co_await std::move(kicking);
  if (!kicked) co_return LinkHandlerOutcome::Refused;
  kicked->deliveries.flush();
  co_return LinkHandlerOutcome::Handled;
}

// 422, 423, 424, 8111: every path after the parse ends with 0.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_ban_change(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message rest) {
  auto parsed = protocol::parse_channel_ban_command(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  auto channel = decode(origin, parsed.value().channel);
  if (!channel) co_return LinkHandlerOutcome::Refused;
  std::optional<std::string> field;
  if (parsed.value().ban) {
    field = decode(origin, *parsed.value().ban);
    if (!field) co_return LinkHandlerOutcome::Handled;
  }
  using Kind = protocol::ChannelBanKind;
  channels::ChannelBanChange change;
  switch (parsed.value().kind) {
    case Kind::BanAdd:
      if (!field) co_return LinkHandlerOutcome::Handled;
      change = {channels::ChannelBanChange::Kind::Add, features::parse_ban_target(*field), {}};
      break;
    case Kind::BanRemove:
      if (!field) co_return LinkHandlerOutcome::Handled;
      change = {channels::ChannelBanChange::Kind::Remove, *field, features::parse_ban_target(*field)};
      break;
    case Kind::BanClear:
      change = {channels::ChannelBanChange::Kind::Clear, {}, {}};
      break;
    case Kind::BanIp: {
      if (!field) co_return LinkHandlerOutcome::Handled;
      // A session of this server with an IPv4 address, else a user of a
      // linked server with the address its link announced.
      const auto user = features::split_ban_target(*field).first;
      auto found = context->runtime.registry->snapshot_session_by_name(registry::name_key(user));
      if (!found) co_return LinkHandlerOutcome::Handled;
      std::string nick;
      std::string address_text;
      if (*found) {
        const auto address = (*found)->peer_address.canonical();
        if (address.is_v6()) co_return LinkHandlerOutcome::Handled;
        nick = (*found)->identity().nick;
        address_text = address.text();
      } else {
        auto remote = context->runtime.egress->remote_users().lookup_remote_user(user);
        if (!remote || !*remote) co_return LinkHandlerOutcome::Handled;
        nick = (*remote)->nick;
        const std::uint32_t a = (*remote)->login_value;
        address_text = std::to_string(a & 0xff) + '.' + std::to_string((a >> 8) & 0xff) + '.' +
                       std::to_string((a >> 16) & 0xff) + '.' + std::to_string(a >> 24);
      }
      std::transform(nick.begin(), nick.end(), nick.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      change = {channels::ChannelBanChange::Kind::Add, nick + "!" + address_text, {}};
      break;
    }
    case Kind::BanList:
      co_return LinkHandlerOutcome::Refused;
  }
  auto changing = channels::change_channel_bans_blocking(context->channels->pool.get(), context->channels->lists,
                                                         std::nullopt, std::move(*channel), std::move(change));
  (void)co_await std::move(changing);
  co_return LinkHandlerOutcome::Handled;
}

// 10207: the channel goes with all its members.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_drop(LinkedContext context, LinkMessageOrigin origin,
                                                          RemoteActor actor, protocol::Message rest) {
  if (actor.level() < registry::kLevelModerator) co_return LinkHandlerOutcome::Refused;
  auto parsed = protocol::parse_10207(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  auto channel = decode(origin, parsed.value().word.view());
  auto reason = decode(origin, parsed.value().rest.view());
  if (!channel || !reason) {
    co_return LinkHandlerOutcome::Refused;
  }
  const auto& services = *context->channels;
  auto dropping = channels::drop_channel_blocking(
      services.pool.get(), services.lists, static_cast<channels::UserLevel>(std::min<std::uint64_t>(actor.level(), 5)),
      std::move(*channel), services.users);
  auto outcome = co_await std::move(dropping);
  if (!outcome) co_return LinkHandlerOutcome::Refused;
  auto* dropped = std::get_if<channels::DroppedChannel>(&*outcome);
  if (dropped == nullptr) co_return LinkHandlerOutcome::Handled;
  features::deliver_member_notices(std::move(dropped->deliveries));
  for (const auto& nick : dropped->parted_nicknames) {
    auto announcing = features::broadcast_channel_membership(
        features::clone_command_runtime(context->runtime),
        features::ChannelMembershipChange{nick, dropped->channel_name, false, false, false});
    co_await std::move(announcing);
  }
  features::send_channel_drop_notice(context->runtime, actor.name, dropped->channel_name, *reason);
  co_return LinkHandlerOutcome::Handled;
}

// 820: the shared clear, on the blocking pool.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_clear(LinkedContext context, LinkMessageOrigin origin,
                                                           RemoteActor actor, protocol::Message rest) {
  auto parsed = protocol::parse_820(rest);
  if (!parsed) co_return LinkHandlerOutcome::Refused;
  auto channel = decode(origin, parsed.value().word.view());
  auto reason = decode(origin, parsed.value().rest.view());
  if (!channel || !reason) {
    co_return LinkHandlerOutcome::Refused;
  }
  features::ClearBundle bundle;
  bundle.context = features::notice_context_from_session(context->runtime);
  bundle.locale = context->runtime.locale;
  bundle.actor = actor.name;
  bundle.reason = std::move(*reason);
  bundle.link_broadcast = features::channel_clear_link_broadcast(context->runtime);
  if (auto guild = context->runtime.guild) {
    bundle.guild_parts = [guild](std::vector<std::string> parted, std::string channel) {
      guild->refresh_presence_after_channel_clear(parted, channel);
    };
  }
  const auto level = static_cast<std::uint8_t>(std::min<std::uint64_t>(actor.level(), 5));
  auto job = [linked = linked_channels(*context), bundle = std::move(bundle), level, channel = std::move(*channel)] {
    return features::clear_channel_relayed(linked, level, channel, bundle);
  };
  auto clearing = runtime::run_blocking(context->channels->pool.get(), std::move(job));
  auto finished = co_await std::move(clearing);
  if (!finished || !*finished) co_return LinkHandlerOutcome::Refused;
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_family(LinkedContext context, LinkMessageOrigin origin,
                                                                  RemoteActor actor, protocol::Message rest) {
  switch (rest.message_type) {
    case 430:
    case 10210: {
      auto inviting = relay_channel_invitation(std::move(context), origin, std::move(actor), std::move(rest));
      co_return co_await std::move(inviting);
    }
    case 829: {
      auto kicking = relay_channel_kick(std::move(context), origin, std::move(actor), std::move(rest));
      co_return co_await std::move(kicking);
    }
    case 422:
    case 423:
    case 424:
    case 8111: {
      auto changing = relay_channel_ban_change(std::move(context), origin, std::move(rest));
      co_return co_await std::move(changing);
    }
    case 10207: {
      auto dropping = relay_channel_drop(std::move(context), origin, std::move(actor), std::move(rest));
      co_return co_await std::move(dropping);
    }
    case 820: {
      auto clearing = relay_channel_clear(std::move(context), origin, std::move(actor), std::move(rest));
      co_return co_await std::move(clearing);
    }
    case 10204:
    case 10205:
    case 10211:
    case 10212: {
      auto granting = relay_channel_privilege(std::move(context), origin, std::move(actor), std::move(rest));
      co_return co_await std::move(granting);
    }
    default:
      co_return LinkHandlerOutcome::Refused;
  }
}

// 8002: an invitation a linked server recorded for a user here.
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
  const auto now = context->clock.now();
  features::remember_linked_channel_invitation(context->runtime, *context->channels->invitations, *user,
                                              std::move(*channel), now);
  return LinkHandlerOutcome::NotPassedOn;
}

}  // namespace brellix::features
