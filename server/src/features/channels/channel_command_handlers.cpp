#include "features/channels/channel_command_handlers.h"

#include <utility>

#include "registry/session_registry.h"
#include "runtime/clock.h"

namespace brellix::features {

namespace {

// The sender's live identity, for the flags the requests do not carry
// (ERROR notices switched off, cloak). A gone sender counts as neither.
std::optional<registry::TerminalIdentity> sender_identity(const features::CommandRuntime& runtime,
                                                          const registry::SessionKey& key) {
  if (!runtime.registry) return std::nullopt;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) return std::nullopt;
  return (**snapshot).identity();
}

}  // namespace

runtime::Awaitable<std::optional<registry::EncodedFrames>> ChannelCommandHandlers::invite_user_to_channel(
    features::CommandRuntime runtime, ChannelInvitationRequest request) {
  const auto identity = sender_identity(runtime, request.sender);
  features::InviteRequest invite{
      .inviter_level = request.sender_level,
      .inviter = std::move(request.sender_name),
      .target = std::move(request.target),
      .channel = std::move(request.channel),
      .text = std::move(request.text),
      .message_type = request.message_type,
      .encoding = request.encoding,
      .error_excluded = identity && identity->mode_error,
      .reply_source = std::move(request.reply_source),
  };
  const auto now = parts_.clock ? parts_.clock->now() : runtime::SteadyTime{};
  auto run = features::invite_user_to_channel(runtime, parts_.invite, std::move(invite), now);
  co_return co_await std::move(run);
}

runtime::Awaitable<std::optional<ChannelKickResult>> ChannelCommandHandlers::kick_channel_member(
    features::CommandRuntime runtime, ChannelKickRequest request) {
  const auto identity = sender_identity(runtime, request.sender);
  features::KickRequest kick{
      .actor = request.sender,
      .actor_level = request.sender_level,
      .actor_nick = std::move(request.sender_name),
      .actor_cloaked = identity && identity->cloaked,
      .channel = std::move(request.channel),
      .target = std::move(request.target),
      .reason = std::move(request.reason),
      .encoding = request.encoding,
      .nested = false,
      .reply_source = std::move(request.reply_source),
  };
  auto run = features::kick_channel_member(runtime, parts_.kick, std::move(kick));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::nullopt;
  co_return ChannelKickResult{
      .frames = std::move(outcome->replies),
      .notifications = std::move(outcome->deliveries),
      .relay = outcome->relay,
  };
}

runtime::Awaitable<void> ChannelCommandHandlers::follow_up_after_part(features::CommandRuntime runtime,
                                                                   std::string channel,
                                                                   registry::SessionKey session) {
  auto run = features::reenter_confined_channel(runtime, parts_.entry, std::move(session), std::move(channel));
  co_await std::move(run);
}

}  // namespace brellix::features
