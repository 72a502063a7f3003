// The channel handlers the channel commands await, over the command handlers'
// invitation, kick and confinement re-entry. The start-up code builds one and
// puts it into `ChannelServices::handlers`.
// Safe from any thread: it holds only shared handles and the clock.
#pragma once

#include <memory>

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

std::shared_ptr<ChannelCommandHandlers> make_channel_command_handlers(ChannelHandlerParts parts);

}  // namespace brellix::features
