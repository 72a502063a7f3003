// The channel handlers the channel commands await, over the command handlers'
// invitation, kick and confinement re-entry. The start-up code builds one and
// puts it into `ChannelServices::handlers`.
// Safe from any thread: it holds only shared handles and the clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "features/channels/channel_entry.h"
#include "features/channels/channel_invite.h"
#include "features/channels/channel_kick.h"
#include "features/channels/channel_services.h"

namespace brellix::runtime {
class Clock;
}

namespace brellix::features {

struct ChannelHandlerParts {
  features::InviteServices invite;
  features::KickServices kick;
  features::ChannelEntryServices entry;
  // Stamps the pending invitations.
  std::shared_ptr<const runtime::Clock> clock;
};

// Each call comes from a command task and is safe from any thread.
class ChannelCommandHandlers {
 public:
  explicit ChannelCommandHandlers(ChannelHandlerParts parts) : parts_(std::move(parts)) {}

  // The reply frames for the sender; nothing when the handler failed. It
  // records the pending invitation itself.
  runtime::Awaitable<std::optional<registry::EncodedFrames>> invite_user_to_channel(
      features::CommandRuntime runtime, ChannelInvitationRequest request);
  // Nothing when the handler failed.
  runtime::Awaitable<std::optional<ChannelKickResult>> kick_channel_member(features::CommandRuntime runtime,
                                                                          ChannelKickRequest request);
  // The force-enter rules applied to a session that left a channel.
  runtime::Awaitable<void> follow_up_after_part(features::CommandRuntime runtime, std::string channel,
                                                registry::SessionKey session);

 private:
  const ChannelHandlerParts parts_;
};

}  // namespace brellix::features
