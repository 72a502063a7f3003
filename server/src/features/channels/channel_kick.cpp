#include "features/channels/channel_kick.h"

#include <algorithm>
#include <set>
#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_leave.h"
#include "channels/channel_links.h"
#include "channels/channel_notices.h"
#include "features/channels/channel_relays.h"
#include "features/command/notice_frames.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/relay_helpers.h"
#include "registry/remote_users.h"
#include "registry/user_egress.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

// `render` is the refusal's catalogue renderer; its payload is in the
// kicker's encoding whichever frame carries it.
registry::EncodedFrames reply_of(const features::CommandRuntime& runtime, const KickRequest& request,
                                 texts::Payload (*render)(texts::ProtocolLocale, protocol::Encoding)) {
  registry::EncodedFrames frames;
  if (!request.reply_source && request.nested) return frames;
  const texts::Payload bytes = render(runtime.locale, request.encoding);
  if (!bytes) return frames;
  if (request.reply_source) {
    if (auto frame = features::build_server_text_frame(runtime, *request.reply_source, bytes->view(), request.encoding)) {
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
  if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

KickOutcome refusal(const features::CommandRuntime& runtime, const KickRequest& request,
                    texts::Payload (*render)(texts::ProtocolLocale, protocol::Encoding)) {
  KickOutcome outcome;
  outcome.replies = reply_of(runtime, request, render);
  return outcome;
}

}  // namespace

runtime::Awaitable<std::optional<KickOutcome>> kick_channel_member(features::CommandRuntime runtime,
                                                                   KickServices services, KickRequest request) {
  std::optional<KickOutcome> result;
  const auto& context = services.channels.channel;
  // 1. The channel, by the name the registry holds.
  auto found = channels::find_channel_snapshot(context, request.channel);
  if (!found) co_return result;
  if (!*found) co_return refusal(runtime, request, texts::render_no_such_channel_bytes);
  const std::string channel = (*found)->name;

  // 2. The actor must be an operator of the channel.
  auto actor = channels::query_channel_membership(context, channel, request.actor_nick, request.actor_level);
  if (actor.status == 2) co_return refusal(runtime, request, texts::render_no_such_channel_bytes);
  if (actor.status == 255) co_return result;
  if (actor.is_operator == 0) co_return refusal(runtime, request, texts::render_permission_denied_body_bytes);

  // 3. The target.
  auto route = runtime.egress->resolve_user_route(request.target);
  if (!route) co_return result;
  if (std::holds_alternative<std::monostate>(*route)) co_return refusal(runtime, request, texts::render_no_such_user_bytes);
  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  const auto* remote_route = std::get_if<registry::RemoteUserRoute>(&*route);
  const std::string target_nick = local ? local->nick : remote_route->nick;
  const std::uint64_t target_level = local ? local->level : remote_route->level;

  // 4. Its presence in the channel.
  auto target = channels::query_channel_membership(context, channel, target_nick,
                                                   static_cast<registry::UserLevel>(target_level));
  if (target.status == 255) co_return result;
  auto remote_record = runtime.egress->remote_users().lookup_remote_user_with_channels(target_nick);
  if (!remote_record) co_return result;
  const bool present =
      target.status == 1 ||
      (*remote_record && registry::list_contains_valid_name(&(*remote_record)->channels, channel));
  if (!present) co_return refusal(runtime, request, texts::render_no_such_user_bytes);

  // 5. Permission: a lower level, or a level-1 actor against a non-operator.
  const bool target_operator = target.status != 2 && target.is_operator != 0;
  const bool allowed = static_cast<std::uint32_t>(target_level) < static_cast<std::uint32_t>(request.actor_level) ||
                       (request.actor_level == registry::kLevelUser && !target_operator);
  if (!allowed) co_return refusal(runtime, request, texts::render_permission_denied_body_bytes);

  // 6. The notice to every member, held until the end.
  auto notices = channels::notify_channel_kick(context, channel, request.actor_nick, request.actor_cloaked,
                                               target_nick, request.reason);
  if (!notices) co_return result;

  KickOutcome outcome;
  std::vector<channels::MemberDelivery> deliveries;
  std::set<registry::SessionKey> kicked;
  if (local) {
    // 7. Every terminal of the local user that is in the channel.
    auto terminals = runtime.registry->snapshot_user_terminals(registry::name_key(target_nick));
    if (!terminals) co_return result;
    bool left_entirely = false;
    for (const auto& terminal : *terminals) {
      const protocol::Encoding encoding = terminal.identity().encoding;
      auto wire_name = protocol::encode_text(channel, encoding);
      if (!wire_name || !services.pool) co_return result;
      auto load = channels::load_registered_channels_blocking(*services.pool, services.channels);
      auto loaded = co_await std::move(load);
      if (!loaded) co_return result;
      channels::MembershipResult<channels::PartResult> parted = std::unexpected(channels::ChannelMembershipError::LockPoisoned);
      {
        auto admission = runtime.registry->admission_lock()->lock();
        if (!admission) co_return result;
        parted = channels::part_channel(context, terminal.key_copy, wire_name->view(), encoding, true);
      }
      if (!parted) co_return result;
      if (!parted->parted) continue;
      kicked.insert(terminal.key_copy);
      left_entirely = parted->announced;
      if (terminal.key_copy == request.actor) {
        for (auto& frame : parted->own_frames) outcome.replies.push_back(std::move(frame));
      } else if (!parted->own_frames.empty()) {
        (void)registry::push_outbound(terminal.egress, registry::FramesItem{std::move(parted->own_frames)});
      }
      for (auto& delivery : parted->deliveries) deliveries.push_back(std::move(delivery));
    }
    if (kicked.empty()) co_return KickOutcome{};
    if (left_entirely) {
      auto broadcast = broadcast_channel_membership(runtime, ChannelMembershipChange{target_nick, channel, false});
      co_await std::move(broadcast);
    }
  } else {
    // 8. A user of a linked server: its record must still be the routed one.
    if (!*remote_record || (*remote_record)->record.link_generation != remote_route->owner.link_generation ||
        (*remote_record)->record.route_id != remote_route->owner.route_id) {
      co_return result;
    }
    auto admission = runtime.registry->admission_lock()->lock();
    if (!admission) co_return result;
    const auto& record = (*remote_record)->record;
    channels::RemotePresence subject{record.nick, 0, 0, static_cast<registry::UserLevel>(record.level), false};
    auto departures = channels::prepare_channel_presence_notices(context, subject, channel, false, false,
                                                                 runtime.server_alias);
    if (!departures) co_return result;
    std::vector<std::string> remaining;
    bool held = false;
    for (const auto& name : (*remote_record)->channels) {
      if (registry::name_key(name) == registry::name_key(channel)) {
        held = true;
      } else {
        remaining.push_back(name);
      }
    }
    if (!held) co_return KickOutcome{};
    auto updated = runtime.egress->remote_users().set_remote_user_channels(record.nick, std::move(remaining));
    if (!updated || !*updated) co_return result;
    if (!channels::adjust_linked_channel_presence(context, record.link_generation, channel, false)) co_return result;
    for (auto& delivery : *departures) deliveries.push_back(std::move(delivery));
  }

  // 9. The kick notices, except to the kicked terminals.
  std::erase_if(*notices, [&](const channels::MemberDelivery& notice) { return kicked.contains(notice.session_key); });
  for (auto& notice : *notices) deliveries.push_back(std::move(notice));
  outcome.deliveries = channels::PendingMembershipBatch(channels::terminal_deliveries(std::move(deliveries)));
  outcome.relay = true;
  result = std::move(outcome);
  co_return result;
}

}  // namespace brellix::features
