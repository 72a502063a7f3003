#include "features/channels/channel_invite.h"

#include <utility>

#include "channels/channel_frames.h"
#include "channels/channel_views.h"
#include "features/channels/channel_relays.h"
#include "features/command/notice_frames.h"
#include "features/command/message_delivery.h"
#include "protocol/text_payload.h"
#include "registry/remote_users.h"
#include "registry/user_egress.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

bool usable_channel_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// The frames carry the payload in the inviter's encoding; nothing when the
// text cannot be encoded for it.
registry::EncodedFrames reply(const features::CommandRuntime& runtime, const InviteRequest& request,
                              const texts::Payload& payload) {
  if (!payload) return {};
  return features::build_server_text_frames(runtime, request.error_excluded, request.reply_source, payload->view(),
                                           request.encoding);
}

std::optional<std::vector<std::string>> remote_channels_of(const features::CommandRuntime& runtime,
                                                           std::string_view name, bool& failed) {
  auto record = runtime.egress->remote_users().lookup_remote_user_with_channels(name);
  if (!record) {
    failed = true;
    return std::nullopt;
  }
  if (!*record) return std::nullopt;
  return std::move((*record)->channels);
}

}  // namespace

bool remote_user_lists_channel(const std::optional<std::vector<std::string>>& channels, std::string_view channel) {
  if (!channels || !usable_channel_name(channel)) return false;
  const std::string key = registry::name_key(channel);
  for (const auto& listed : *channels) {
    if (usable_channel_name(listed) && registry::name_key(listed) == key) return true;
  }
  return false;
}

runtime::Awaitable<std::optional<registry::EncodedFrames>> invite_user_to_channel(
    features::CommandRuntime runtime, InviteServices services, InviteRequest request,
    runtime::SteadyTime now) {
  std::optional<registry::EncodedFrames> failure;
  if (!runtime.egress) co_return failure;
  const auto& context = services.channels;
  auto found = channels::find_channel_snapshot(context, request.channel);
  if (!found) co_return failure;
  bool lookup_failed = false;
  std::string channel = request.channel;
  std::string topic;
  if (*found) {
    channel = (*found)->name;
    topic = (*found)->topic;
    const registry::UserLevel min_level = (*found)->min_level;
    auto visible = channels::visible_channel_name(context, channel);
    if (!visible) co_return failure;
    // The inviter's right; a linked server's user needs it only for a
    // channel that is not shown to others.
    if (!request.from_link || !*visible) {
      auto inviter = channels::query_channel_membership(context, channel, request.inviter, request.inviter_level);
      if (inviter.status == 255) co_return failure;
      const bool may = inviter.status == 1 || request.inviter_level >= registry::kLevelModerator ||
                       remote_user_lists_channel(remote_channels_of(runtime, request.inviter, lookup_failed), channel);
      if (lookup_failed) co_return failure;
      if (!may || request.inviter_level < min_level) {
        co_return reply(runtime, request, texts::render_permission_denied_body_bytes(runtime.locale, request.encoding));
      }
    }
  } else if (!request.from_link) {
    co_return reply(runtime, request, texts::render_no_such_channel_bytes(runtime.locale, request.encoding));
  } else if (!usable_channel_name(channel)) {
    // A channel that exists only on the linked server is invited to by the
    // name as received, with an empty topic.
    co_return registry::EncodedFrames{};
  }

  auto route = runtime.egress->resolve_user_route(request.target);
  if (!route) co_return failure;
  if (std::holds_alternative<std::monostate>(*route)) {
    auto answer = GuildPort::InviteAnswer::Unknown;
    if (services.guild) {
      auto offer = services.guild->offer_channel_invite(request.target, channel, request.inviter);
      answer = co_await std::move(offer);
    }
    if (answer == GuildPort::InviteAnswer::Sent) co_return registry::EncodedFrames{};
    if (answer == GuildPort::InviteAnswer::AlreadyMember) {
      co_return reply(runtime, request,
                      texts::payload_of(protocol::encode_text(
                          texts::render_invite_already_member(runtime.locale, request.target, channel),
                          request.encoding)));
    }
    co_return reply(runtime, request, texts::render_no_such_user_bytes(runtime.locale, request.encoding));
  }

  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  const auto* remote = std::get_if<registry::RemoteUserRoute>(&*route);
  const std::string name = local ? local->nick : remote->nick;
  const auto level = static_cast<registry::UserLevel>(local ? local->level : remote->level);
  auto target = channels::query_channel_membership(context, channel, name, level);
  if (target.status == 255) co_return failure;
  const bool member = target.status == 1 ||
                      remote_user_lists_channel(remote_channels_of(runtime, name, lookup_failed), channel);
  if (lookup_failed) co_return failure;
  if (member) {
    co_return reply(runtime, request,
                    texts::payload_of(protocol::encode_text(texts::render_invite_already_member(runtime.locale, name, channel),
                                              request.encoding)));
  }

  if (remote && request.from_link) co_return registry::EncodedFrames{};
  if (remote) {
    ChannelTextRelay relay{request.message_type, request.inviter, request.text, {remote->stored_name}, false};
    auto relayed = relay_channel_text_to_links(runtime, std::move(relay));
    co_await std::move(relayed);
    co_return registry::EncodedFrames{};
  }

  const channels::ChannelInvite invite{request.inviter, channel, topic, runtime.locale};
  if (!channels::build_channel_invite_message(invite, local->encoding)) co_return failure;
  if (services.invitations) {
    features::remember_channel_invitation(*services.invitations, name, channel, now);
  }
  for (const auto& terminal : runtime.egress->expand_user_terminals(local->target)) {
    const protocol::Encoding encoding = terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
    auto messages = channels::build_channel_invite_message(invite, encoding);
    if (!messages) continue;
    for (const auto& message : *messages) {
      auto delivery = deliver_user_message(runtime, terminal, message, services.remote);
      (void)co_await std::move(delivery);
    }
  }
  co_return registry::EncodedFrames{};
}

}  // namespace brellix::features
